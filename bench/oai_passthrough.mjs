// The program a user might run instead of QAV's endpoint: a minimal Node.js OpenAI-compatible
// streaming passthrough that sends a chat request to the upstream provider and re-emits every
// streamed piece as a chunk of its own. Prints its port, then serves until killed.
//
//   node oai_passthrough.mjs http://127.0.0.1:UPSTREAM_PORT
import http from 'node:http';
import { randomUUID } from 'node:crypto';

const upstream = process.argv[2];
const server = http.createServer(async (req, res) => {
  let body = '';
  for await (const c of req) body += c;
  const up = await fetch(`${upstream}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Bearer sk-bench' },
    body: JSON.stringify({ messages: JSON.parse(body).messages, model: 'm1', stream: true }),
  });
  const id = `chatcmpl-${randomUUID().replaceAll('-', '')}`;
  const created = Math.floor(Date.now() / 1000);
  const chunk = (delta, finish = null) => `data: ${JSON.stringify({
    choices: [{ delta, finish_reason: finish, index: 0 }], created, id, model: 'm1', object: 'chat.completion.chunk',
  })}\n\n`;
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.write(chunk({ role: 'assistant' }));
  const decoder = new TextDecoder();
  let buf = '';
  for await (const bytes of up.body) {
    buf += decoder.decode(bytes, { stream: true });
    for (let i; (i = buf.indexOf('\n\n')) >= 0; buf = buf.slice(i + 2)) {
      const ev = buf.slice(0, i);
      if (!ev.startsWith('data: ') || ev === 'data: [DONE]') continue;
      const d = JSON.parse(ev.slice(6)).choices?.[0]?.delta ?? {};
      if (d.content) res.write(chunk({ content: d.content }));
      if (d.reasoning_content) res.write(chunk({ reasoning_content: d.reasoning_content }));
    }
  }
  res.write(chunk({}, 'stop'));
  res.end('data: [DONE]\n\n');
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
