// A WebSocket peer on the `ws` package, for the framing tests: fragments with
// pings between them, close codes, and one delivery answered, from an
// implementation other than ours or Beast's. Every event it sees is printed
// as one line on standard output.
//   node peer.mjs server              -> prints "port N", serves one client
//   node peer.mjs client URL TOKEN    -> a tunnel client of an unsigned relay
import { WebSocket, WebSocketServer } from "ws";

const say = (line) => process.stdout.write(line + "\n");
const [mode, url, token] = process.argv.slice(2);

function report(ws) {
  ws.on("pong", (data) => say(`pong ${data.toString()}`));
  ws.on("ping", (data) => say(`ping ${data.toString()}`));
  ws.on("close", (code, reason) => {
    say(`close ${code} ${reason.toString()}`.trimEnd());
    process.exit(0);
  });
  ws.on("error", (err) => say(`error ${err.message}`));
}

if (mode === "server") {
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  server.on("listening", () => say(`port ${server.address().port}`));
  server.on("connection", (ws) => {
    report(ws);
    // A text message in three fragments with a ping between two of them,
    // then a binary message in the same burst.
    ws.send("hel", { fin: false });
    ws.ping("p1");
    ws.send("l", { fin: false });
    ws.send("o", { fin: true });
    ws.send(Buffer.from([0, 1, 255]), { binary: true });
    ws.on("message", (data, isBinary) => {
      say(`message ${isBinary ? "binary" : "text"} ${isBinary ? data.length : data.toString()}`);
      if (!isBinary && data.toString() === "done") ws.close(4001, "custom");
    });
  });
} else if (mode === "client") {
  const ws = new WebSocket(url, { headers: { "X-Daemon-Name": "ws-peer" } });
  report(ws);
  ws.on("open", () => ws.send(JSON.stringify({ type: "auth", token }) + "\n"));
  ws.on("message", (data) => {
    const message = JSON.parse(data.toString());
    say(`message ${message.type}`);
    if (message.type === "auth_ok") {
      // A heartbeat in two fragments with a ping between them.
      ws.send('{"type":"heart', { fin: false });
      ws.ping("p1");
      ws.send('beat"}\n', { fin: true });
    } else if (message.type === "deliver") {
      const answer = JSON.stringify({
        type: "deliver_resp",
        delivery_id: message.delivery_id,
        status_code: 201,
        headers: { "X-Peer": "ws" },
        body: "from ws: " + Buffer.from(message.body, "base64").toString(),
        duration_ms: 1,
      }) + "\n";
      const third = Math.floor(answer.length / 3);
      ws.send(answer.slice(0, third), { fin: false });
      ws.send(answer.slice(third, 2 * third), { fin: false });
      ws.send(answer.slice(2 * third), { fin: true });
      ws.close(1000, "bye");
    }
  });
} else {
  say(`usage: node peer.mjs server | client URL TOKEN`);
  process.exit(2);
}
