// The broker connect steps the program uses: each connector's connect,
// wrapped in the link supervisor so a session that loses its link
// reconnects by itself (DXtrade: a fresh login with the stored credentials,
// a new push channel and the session's account; IBKR: a new TWS
// connection on the session's account, under the first connection's client
// id and order book).
//
// Thread rules: the returned functions run on the connection thread.
#pragma once

#include "app.hpp"

namespace quorell::tui {

Connectors supervised_connectors();

}  // namespace quorell::tui
