// A real MCP server for the client tests: the official SDK's McpServer behind its streamable
// HTTP transport, with stateful sessions (one transport per session), at every path.
//
//   node mcp_server.mjs [--json] [--host 127.0.0.1] [--port 0 [--next-free]] [--name NAME]
//                       [--delay-ms N]
//
// Prints the port it listens on as the first line of standard output and runs until killed (or
// "listen failed: ..." and exits).
// --json answers requests with plain JSON bodies; without it they come as server-sent events.
// --next-free takes the first free port from --port upwards (so that tests can place two servers
// near each other). --delay-ms holds each "initialize" answer back that long.
//
// Tools: "add" {a, b} → the sum as text; "ping" (no arguments, no description) → "pong";
// "fail" {reason} → an error result holding the reason.
import { randomUUID } from 'node:crypto';
import http from 'node:http';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const opts = { json: false, host: '127.0.0.1', port: 0, nextFree: false, name: 'node-mcp-test', delayMs: 0 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; ++i) {
  const a = argv[i];
  if (a === '--json') opts.json = true;
  else if (a === '--host') opts.host = argv[++i];
  else if (a === '--port') opts.port = Number(argv[++i]);
  else if (a === '--next-free') opts.nextFree = true;
  else if (a === '--name') opts.name = argv[++i];
  else if (a === '--delay-ms') opts.delayMs = Number(argv[++i]);
  else {
    console.error(`unknown argument ${a}`);
    process.exit(2);
  }
}

function makeServer() {
  const server = new McpServer({ name: opts.name, version: '1.2.3' });
  server.registerTool(
    'add',
    { description: 'Adds two numbers', inputSchema: { a: z.number().describe('first'), b: z.number().describe('second') } },
    async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }] }),
  );
  server.registerTool('ping', {}, async () => ({ content: [{ type: 'text', text: 'pong' }] }));
  server.registerTool(
    'fail',
    { description: 'Always fails', inputSchema: { reason: z.string() } },
    async ({ reason }) => ({ isError: true, content: [{ type: 'text', text: reason }] }),
  );
  return server;
}

function rpcError(res, status, message) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

const sessions = new Map();

const httpServer = http.createServer(async (req, res) => {
  try {
    let body;
    if (req.method === 'POST') {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        rpcError(res, 400, 'Parse error');
        return;
      }
    }
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      if (sid) {
        rpcError(res, 404, 'Session not found');
        return;
      }
      if (req.method !== 'POST' || !isInitializeRequest(body)) {
        rpcError(res, 400, 'Bad Request: No valid session ID provided');
        return;
      }
      if (opts.delayMs > 0) await new Promise((r) => setTimeout(r, opts.delayMs));
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: opts.json,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      transport.onclose = () => {
        if (transport.sessionId) sessions.delete(transport.sessionId);
      };
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    console.error(e);
    if (!res.headersSent) rpcError(res, 500, 'Internal error');
  }
});

let port = opts.port;
httpServer.on('error', (e) => {
  if (e.code === 'EADDRINUSE' && opts.nextFree && port > 0 && port < 65535 && port < opts.port + 200) {
    httpServer.listen(++port, opts.host);
    return;
  }
  // On standard output too: the test waits for the first line there.
  console.log(`listen failed: ${e.message}`);
  process.exit(1);
});
httpServer.on('listening', () => console.log(String(httpServer.address().port)));
httpServer.listen(port, opts.host);
