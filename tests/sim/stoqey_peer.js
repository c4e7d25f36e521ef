// Conformance run of the simulator's TWS gateway against an independent
// TWS API client (the npm package @stoqey/ib, used only as a test peer).
// Usage: node stoqey_peer.js PORT. Prints one line per check and exits 0
// when every check passed.
"use strict";
const { IBApi, EventName } = require("@stoqey/ib");

const port = Number(process.argv[2]);
const ib = new IBApi({ host: "127.0.0.1", port });
const results = [];
let failed = false;
const check = (name, ok, detail) => {
  results.push(`${ok ? "ok" : "FAIL"} ${name}${detail ? ": " + detail : ""}`);
  if (!ok) failed = true;
};
const finish = () => {
  for (const line of results) console.log(line);
  try { ib.disconnect(); } catch (e) { /* already gone */ }
  process.exit(failed ? 1 : 0);
};
setTimeout(() => { check("finished in time", false); finish(); }, 20000);

const errors = [];
ib.on(EventName.error, (err, code, reqId) => errors.push({ code, reqId, text: String(err && err.message || err) }));

const once = (event, predicate) => new Promise((resolve) => {
  const handler = (...args) => {
    if (!predicate || predicate(...args)) {
      ib.off(event, handler);
      resolve(args);
    }
  };
  ib.on(event, handler);
});

const contract = { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" };

(async () => {
  const accountsP = once(EventName.managedAccounts);
  const nextIdP = once(EventName.nextValidId);
  ib.connect(4242);
  const [accounts] = await accountsP;
  const [nextId] = await nextIdP;
  check("managed accounts", accounts === "DU1234567,U7654321", accounts);
  check("next valid id", Number.isInteger(nextId) && nextId >= 1, String(nextId));

  // A working limit order far below the market, then a market order that fills.
  const restingId = nextId;
  const restingStatus = once(EventName.orderStatus, (id, status) => id === restingId && status === "Submitted");
  const restingOpen = once(EventName.openOrder, (id) => id === restingId);
  ib.placeOrder(restingId, contract, { action: "BUY", orderType: "LMT", totalQuantity: 10, lmtPrice: 50, tif: "DAY", account: "DU1234567", transmit: true });
  const [, openContract, openOrder, openState] = await restingOpen;
  check("openOrder of a placed order", openContract.symbol === "AAPL" && openOrder.lmtPrice === 50 &&
        Number(openOrder.totalQuantity) === 10 && openOrder.account === "DU1234567" && openState.status === "Submitted",
        `${openContract.symbol} ${openOrder.lmtPrice} ${openOrder.totalQuantity} ${openOrder.account} ${openState.status}`);
  await restingStatus;
  check("orderStatus Submitted", true);

  const filledId = nextId + 1;
  const filled = once(EventName.orderStatus, (id, status) => id === filledId && status === "Filled");
  ib.placeOrder(filledId, contract, { action: "BUY", orderType: "MKT", totalQuantity: 5, tif: "DAY", account: "DU1234567", transmit: true });
  const [, , filledQty, remaining, avgPrice] = await filled;
  check("market order fills", Number(filledQty) === 5 && Number(remaining) === 0 && avgPrice > 0,
        `${filledQty} ${remaining} ${avgPrice}`);

  // Open orders list the working one.
  const seen = [];
  const collect = (id) => seen.push(id);
  ib.on(EventName.openOrder, collect);
  const openEnd = once(EventName.openOrderEnd);
  ib.reqAllOpenOrders();
  await openEnd;
  ib.off(EventName.openOrder, collect);
  check("reqAllOpenOrders", seen.includes(restingId) && !seen.includes(filledId), JSON.stringify(seen));

  // Positions.
  const positions = [];
  const onPosition = (account, c, pos, avgCost) => positions.push({ account, symbol: c.symbol, pos: Number(pos), avgCost });
  ib.on(EventName.position, onPosition);
  const positionEnd = once(EventName.positionEnd);
  ib.reqPositions();
  await positionEnd;
  ib.off(EventName.position, onPosition);
  ib.cancelPositions();
  check("positions", positions.length === 1 && positions[0].account === "DU1234567" &&
        positions[0].symbol === "AAPL" && positions[0].pos === 5, JSON.stringify(positions));

  // Account summary.
  const rows = [];
  const onRow = (reqId, account, tag, value, currency) => rows.push({ reqId, account, tag, value, currency });
  ib.on(EventName.accountSummary, onRow);
  const summaryEnd = once(EventName.accountSummaryEnd, (reqId) => reqId === 9001);
  ib.reqAccountSummary(9001, "All", "NetLiquidation,TotalCashValue,BuyingPower");
  await summaryEnd;
  ib.off(EventName.accountSummary, onRow);
  ib.cancelAccountSummary(9001);
  const du = rows.filter((r) => r.account === "DU1234567").map((r) => r.tag);
  check("account summary", rows.every((r) => r.reqId === 9001) && du.join(",") === "NetLiquidation,TotalCashValue,BuyingPower",
        JSON.stringify(rows));

  // P&L.
  const pnl = once(EventName.pnl, (reqId) => reqId === 9002);
  ib.reqPnL(9002, "DU1234567", "");
  const [, daily, unrealized, realized] = await pnl;
  check("pnl", Number.isFinite(daily) && Number.isFinite(unrealized) && realized === 0,
        `${daily} ${unrealized} ${realized}`);
  ib.cancelPnL(9002);

  // Streaming quotes: bid (1), ask (2) and last (4) ticks of AAPL, the ones
  // the program's IBKR connector turns into quotes.
  const ticks = {};
  const onTick = (reqId, field, price) => { if (reqId === 9003) ticks[field] = price; };
  ib.on(EventName.tickPrice, onTick);
  const allTicks = new Promise((resolve) => {
    const poll = setInterval(() => {
      if (1 in ticks && 2 in ticks && 4 in ticks) { clearInterval(poll); resolve(); }
    }, 20);
  });
  ib.reqMktData(9003, contract, "", false, false);
  await allTicks;
  ib.off(EventName.tickPrice, onTick);
  check("market data", ticks[1] > 0 && ticks[2] >= ticks[1] && ticks[4] > 0, JSON.stringify(ticks));
  ib.cancelMktData(9003);

  // Cancel the working order.
  // The gateway sends the Cancelled status and then error 202; the check
  // waits for both, as they may arrive in separate reads.
  const cancelled = once(EventName.orderStatus, (id, status) => id === restingId && status === "Cancelled");
  const cancelNote = once(EventName.error, (err, code, reqId) => code === 202 && reqId === restingId);
  ib.cancelOrder(restingId);
  await Promise.all([cancelled, cancelNote]);
  check("cancelOrder", errors.some((e) => e.code === 202 && e.reqId === restingId), JSON.stringify(errors));
  check("no request errors", errors.every((e) => e.code === 202 || (e.code >= 2100 && e.code < 2200)), JSON.stringify(errors));
  finish();
})().catch((e) => { check("run", false, String(e && e.stack || e)); finish(); });
