// The whole terminal toolkit in one include.
#pragma once

#include "term/backend.hpp"
#include "term/buffer.hpp"
#include "term/error.hpp"
#include "term/input.hpp"
#include "term/layout.hpp"
#include "term/rect.hpp"
#include "term/style.hpp"
#include "term/table.hpp"
#include "term/terminal.hpp"
#include "term/text.hpp"
#include "term/tty.hpp"
#include "term/widgets.hpp"
#include "term/width.hpp"
