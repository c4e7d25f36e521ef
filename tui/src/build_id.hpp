// The build id shown by --version and on the status line: eight hex digits
// of the commit the program was built from ("00000000" outside git). The
// definition is generated at every build, so it follows new commits without
// a fresh configure.
#pragma once

namespace quorell::tui {

extern const char BUILD_ID[];

}  // namespace quorell::tui
