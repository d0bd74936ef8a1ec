// The public reference MCP server (@modelcontextprotocol/server-everything) in its streamable
// HTTP mode, for the interoperability tests: it serves "/mcp" and answers with server-sent events.
//
//   node everything_server.mjs [--host 127.0.0.1] [--port 0]
//
// The server itself listens on every interface at $PORT and logs each request on standard
// output; here it is held to one address, and only the port it listens on is printed (the first
// line of standard output). Runs until killed; prints "listen failed: ..." and exits on failure.
import net from 'node:net';

const opts = { host: '127.0.0.1', port: 0 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; ++i) {
  const a = argv[i];
  if (a === '--host') opts.host = argv[++i];
  else if (a === '--port') opts.port = Number(argv[++i]);
  else {
    console.error(`unknown argument ${a}`);
    process.exit(2);
  }
}

// Nobody reads its chatter; a full pipe would stall the server.
console.log = () => {};

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
  this.once('listening', () => process.stdout.write(`${this.address().port}\n`));
  this.once('error', (e) => {
    process.stdout.write(`listen failed: ${e.message}\n`);
    process.exit(1);
  });
  return listen.call(this, { port: opts.port, host: opts.host }, callback);
};

process.env.PORT = String(opts.port);
await import('@modelcontextprotocol/server-everything/dist/transports/streamableHttp.js');
