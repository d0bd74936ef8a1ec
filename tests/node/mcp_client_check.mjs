// The official MCP client against QAV's "/mcp" endpoint.
// Usage: node mcp_client_check.mjs <endpoint url> <client key>
// Prints one JSON summary on standard output for tests/test_http_api_mcp.cpp to check; exits
// non-zero when a step that must work throws.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, key] = process.argv.slice(2);
if (!url || !key) {
  console.error('usage: node mcp_client_check.mjs <endpoint url> <client key>');
  process.exit(2);
}

const clientInfo = { name: 'qav-test-client', version: '1.0.0' };
const summary = {};

// Without the key the handshake must be refused.
{
  const transport = new StreamableHTTPClientTransport(new URL(url));
  const client = new Client(clientInfo);
  try {
    await client.connect(transport);
    summary.unauthorized = { connected: true };
    await client.close();
  } catch (e) {
    summary.unauthorized = { connected: false, status: e.code ?? null, message: String(e.message) };
  }
}

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${key}` } },
});
const client = new Client(clientInfo);
await client.connect(transport);
summary.server = client.getServerVersion();
summary.sessionId = transport.sessionId;

const listed = await client.listTools();
summary.tools = listed.tools.map((t) => t.name);

summary.call = await client.callTool({ name: 'add_numbers', arguments: { a: 40, b: 2 } });
summary.failedCall = await client.callTool({ name: 'fail_always', arguments: {} });
// Calls at once on one session: each must get its own answer.
const sums = await Promise.all(
  [1, 2, 3, 4, 5, 6].map((i) => client.callTool({ name: 'add_numbers', arguments: { a: i, b: 100 } })),
);
summary.parallel = sums.map((r) => r.content[0].text);
summary.protocolVersion = transport.protocolVersion ?? null;
await client.ping();

await transport.terminateSession();
summary.terminated = transport.sessionId === undefined;
await client.close();

console.log(JSON.stringify(summary));
