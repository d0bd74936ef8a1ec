// The official `openai` client against QAV's own OpenAI-compatible endpoint (the local HTTP
// API, with the fake provider behind it as tests/test_http_api_openai.cpp scripts it): the model
// list, completions with and without streaming (text, reasoning, an image piece) and the
// client's error classes for 400, 401, 422 and 429.
//
//   node oai_check.mjs http://127.0.0.1:PORT CLIENT_KEY
//
// Exits 0 when every check passed, 1 otherwise. Only the loopback address is contacted.
import assert from 'node:assert/strict';

import OpenAI from 'openai';

const [base, key] = process.argv.slice(2);
if (!base || !key || !/^http:\/\/(127\.0\.0\.1|localhost|\[::1\]):\d+$/.test(base)) {
  console.error('usage: node oai_check.mjs http://127.0.0.1:PORT CLIENT_KEY');
  process.exit(2);
}

// What the C++ side scripted.
const TEXT = 'Hello from QAV, ünïcödé ✓.';
const REASONING = 'Greeting back.';
const IMAGE = '![image](data:image/png;base64,iVBORw0KGgo=)';
const MODEL = 'm1';

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push([name, null]);
    console.log(`ok   ${name}`);
  } catch (e) {
    results.push([name, e]);
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}

const client = new OpenAI({ apiKey: key, baseURL: `${base}/v1`, maxRetries: 0, timeout: 20000 });
const userMsg = [{ role: 'user', content: 'Hi' }];

await check('models.list', async () => {
  const ids = [];
  for await (const m of client.models.list()) {
    assert.equal(m.object, 'model');
    assert.equal(m.owned_by, 'qav');
    assert.equal(m.created, 0);
    ids.push(m.id);
  }
  assert.deepEqual(ids, [MODEL, 'qav']);
});

await check('create without stream', async () => {
  const r = await client.chat.completions.create({ model: 'qav', messages: userMsg });
  assert.equal(r.object, 'chat.completion');
  assert.match(r.id, /^chatcmpl-[0-9a-f]{32}$/);
  assert.equal(r.model, MODEL);
  assert.equal(r.choices.length, 1);
  assert.equal(r.choices[0].message.role, 'assistant');
  assert.ok(r.choices[0].message.content.startsWith(TEXT), r.choices[0].message.content);
  assert.equal(r.choices[0].finish_reason, 'stop');
  assert.equal(r.usage.prompt_tokens, 11);
  assert.equal(r.usage.completion_tokens, 7);
  assert.equal(r.usage.total_tokens, 18);
  assert.equal(r.usage.prompt_tokens_details.cached_tokens, 2);
});

await check('create with stream: text, reasoning and an image piece', async () => {
  const stream = await client.chat.completions.create({
    model: 'anything', messages: [{ role: 'system', content: 'brief' }, ...userMsg], stream: true,
  });
  let text = '';
  let reasoning = '';
  let roles = 0;
  let finish = null;
  let usage = null;
  const ids = new Set();
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    assert.equal(chunk.model, MODEL);
    ids.add(chunk.id);
    if (chunk.usage) usage = chunk.usage;
    for (const c of chunk.choices) {
      if (c.delta.role) roles++;
      text += c.delta.content ?? '';
      reasoning += c.delta.reasoning_content ?? '';
      if (c.finish_reason) finish = c.finish_reason;
    }
  }
  assert.equal(ids.size, 1);
  assert.equal(roles, 1);
  assert.equal(text, TEXT + IMAGE);
  assert.equal(reasoning, REASONING);
  assert.equal(finish, 'stop');
  assert.ok(usage, 'a usage chunk');
  assert.equal(usage.total_tokens, 18);
});

await check('stream helper: final completion', async () => {
  const runner = client.chat.completions.stream({ model: 'qav', messages: userMsg });
  const final = await runner.finalChatCompletion();
  assert.equal(final.choices[0].message.content, TEXT + IMAGE);
  assert.equal(final.choices[0].finish_reason, 'stop');
});

await check('400: empty messages', async () => {
  await assert.rejects(client.chat.completions.create({ model: 'qav', messages: [] }), (e) => {
    assert.ok(e instanceof OpenAI.BadRequestError, e.constructor.name);
    assert.equal(e.status, 400);
    assert.equal(e.error?.type, 'invalid_request_error');
    assert.match(e.message, /messages 不能为空/);
    return true;
  });
});

await check('401: wrong key', async () => {
  const wrong = new OpenAI({ apiKey: 'qav_wrong', baseURL: `${base}/v1`, maxRetries: 0, timeout: 20000 });
  await assert.rejects(wrong.chat.completions.create({ model: 'qav', messages: userMsg }), (e) => {
    assert.ok(e instanceof OpenAI.AuthenticationError, e.constructor.name);
    assert.equal(e.status, 401);
    return true;
  });
});

await check('422: a body that does not fit', async () => {
  await assert.rejects(client.chat.completions.create({ model: 'qav', messages: 'hi' }), (e) => {
    assert.ok(e instanceof OpenAI.UnprocessableEntityError, e.constructor.name);
    assert.equal(e.status, 422);
    return true;
  });
});

await check('429: the rate limit', async () => {
  let limited = null;
  for (let i = 0; i < 20 && !limited; i++) {
    try {
      await client.chat.completions.create({ model: 'qav', messages: userMsg });
    } catch (e) {
      limited = e;
    }
  }
  assert.ok(limited, 'no request was limited');
  assert.ok(limited instanceof OpenAI.RateLimitError, limited.constructor.name);
  assert.equal(limited.status, 429);
  const wait = Number(limited.headers?.get?.('retry-after') ?? limited.headers?.['retry-after']);
  assert.ok(wait >= 1 && wait <= 60, `retry-after ${wait}`);
});

const failed = results.filter(([, e]) => e);
console.log(`${results.length - failed.length}/${results.length} checks passed`);
process.exit(failed.length ? 1 : 0);
