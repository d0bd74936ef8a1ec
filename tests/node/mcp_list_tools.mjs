// Lists the tools of an MCP endpoint with the official client and prints them as it received
// them: [{"name", "description", "inputSchema"}...].
// Usage: node mcp_list_tools.mjs <endpoint url> <client key>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, key] = process.argv.slice(2);
if (!url || !key) {
  console.error('usage: node mcp_list_tools.mjs <endpoint url> <client key>');
  process.exit(2);
}
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${key}` } },
});
const client = new Client({ name: 'qav-test-lister', version: '1.0.0' });
await client.connect(transport);
const listed = await client.listTools();
await transport.terminateSession();
await client.close();
console.log(
  JSON.stringify(listed.tools.map((t) => ({ name: t.name, description: t.description, inputSchema: t.inputSchema }))),
);
