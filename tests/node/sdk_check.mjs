// Checks the fake model provider (tests/fakes/fake_provider.*) against the providers' official
// SDKs: each SDK makes plain and streamed requests, with and without a tool call, against the
// fake's base URL, and the parsed results are compared with what the C++ test scripted (the
// constants below; keep them in step with tests/test_fake_provider_sdk.cpp).
//
//   node sdk_check.mjs http://127.0.0.1:PORT
//
// Exits 0 when every check passed, 1 otherwise. No request leaves the loopback address: every
// client gets the fake's base URL and a dummy key, and retries are off.
import assert from 'node:assert/strict';

import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';
import OpenAI from 'openai';

const base = process.argv[2];
if (!base || !/^http:\/\/(127\.0\.0\.1|localhost|\[::1\]):\d+$/.test(base)) {
  console.error('usage: node sdk_check.mjs http://127.0.0.1:PORT');
  process.exit(2);
}

// What the C++ side scripted, by model name.
const TEXT = 'Hello from the fake provider, with ünïcödé ✓.';
const TOOL_NAME = 'get_weather';
const TOOL_ARGS = { city: 'Paris', unit: 'celsius', days: [1, 2] };
const REASONING = 'The user greets me; I should greet back.';
const THINK_TEXT = 'Hi there!';
const USAGE = { input: 11, output: 7 };
const MEDIA = { mimeType: 'image/png', data: 'iVBORw0KGgo=' };
const MEDIA_URL = `data:${MEDIA.mimeType};base64,${MEDIA.data}`;
const TOOLS_OPENAI = [{
  type: 'function',
  function: {
    name: TOOL_NAME,
    description: 'Weather for a city',
    parameters: {
      type: 'object',
      properties: { city: { type: 'string' }, unit: { type: 'string' }, days: { type: 'array', items: { type: 'integer' } } },
      required: ['city'],
    },
  },
}];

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

// --- OpenAI ---------------------------------------------------------------------------------
const openai = new OpenAI({ apiKey: 'test-openai-key', baseURL: `${base}/v1`, maxRetries: 0, timeout: 20000 });
const userMsg = [{ role: 'user', content: 'Hi' }];

await check('openai: plain completion', async () => {
  const r = await openai.chat.completions.create({ model: 'fake-text', messages: userMsg });
  assert.equal(r.object, 'chat.completion');
  assert.match(r.id, /^chatcmpl-/);
  assert.equal(r.model, 'fake-text');
  assert.equal(typeof r.created, 'number');
  assert.equal(r.choices.length, 1);
  assert.equal(r.choices[0].message.role, 'assistant');
  assert.equal(r.choices[0].message.content, TEXT);
  assert.equal(r.choices[0].finish_reason, 'stop');
  assert.equal(r.usage.prompt_tokens, USAGE.input);
  assert.equal(r.usage.completion_tokens, USAGE.output);
  assert.equal(r.usage.total_tokens, USAGE.input + USAGE.output);
});

await check('openai: streamed completion with usage chunk', async () => {
  const stream = await openai.chat.completions.create({
    model: 'fake-text', messages: userMsg, stream: true, stream_options: { include_usage: true },
  });
  let text = '';
  let finish = null;
  let usage = null;
  let roles = 0;
  const ids = new Set();
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    ids.add(chunk.id);
    if (chunk.usage) usage = chunk.usage;
    for (const c of chunk.choices) {
      if (c.delta.role) roles++;
      if (c.delta.content) text += c.delta.content;
      if (c.finish_reason) finish = c.finish_reason;
    }
  }
  assert.equal(ids.size, 1);
  assert.equal(roles, 1);
  assert.equal(text, TEXT);
  assert.equal(finish, 'stop');
  assert.ok(usage, 'a usage chunk');
  assert.equal(usage.prompt_tokens, USAGE.input);
  assert.equal(usage.completion_tokens, USAGE.output);
});

await check('openai: plain tool call', async () => {
  const r = await openai.chat.completions.create({ model: 'fake-tool', messages: userMsg, tools: TOOLS_OPENAI });
  const m = r.choices[0].message;
  assert.equal(r.choices[0].finish_reason, 'tool_calls');
  assert.equal(m.tool_calls.length, 1);
  assert.equal(m.tool_calls[0].type, 'function');
  assert.match(m.tool_calls[0].id, /^call_/);
  assert.equal(m.tool_calls[0].function.name, TOOL_NAME);
  assert.deepEqual(JSON.parse(m.tool_calls[0].function.arguments), TOOL_ARGS);
});

await check('openai: streamed tool call (argument fragments)', async () => {
  const runner = openai.chat.completions.stream({ model: 'fake-tool', messages: userMsg, tools: TOOLS_OPENAI });
  let fragments = 0;
  runner.on('chunk', (chunk) => {
    for (const c of chunk.choices) {
      for (const t of c.delta.tool_calls ?? []) if (t.function?.arguments) fragments++;
    }
  });
  const final = await runner.finalChatCompletion();
  const m = final.choices[0].message;
  assert.ok(fragments >= 2, `arguments came in ${fragments} fragment(s)`);
  assert.equal(final.choices[0].finish_reason, 'tool_calls');
  assert.equal(m.tool_calls.length, 1);
  assert.equal(m.tool_calls[0].function.name, TOOL_NAME);
  assert.deepEqual(JSON.parse(m.tool_calls[0].function.arguments), TOOL_ARGS);
});

await check('openai: stream split every 3 bytes', async () => {
  const stream = await openai.chat.completions.create({ model: 'fake-split', messages: userMsg, stream: true });
  let text = '';
  for await (const chunk of stream) for (const c of chunk.choices) text += c.delta.content ?? '';
  assert.equal(text, TEXT);
});

await check('openai: reasoning_content', async () => {
  const r = await openai.chat.completions.create({ model: 'fake-think', messages: userMsg });
  assert.equal(r.choices[0].message.content, THINK_TEXT);
  assert.equal(r.choices[0].message.reasoning_content, REASONING);
  const stream = await openai.chat.completions.create({ model: 'fake-think', messages: userMsg, stream: true });
  let reasoning = '';
  let text = '';
  for await (const chunk of stream) {
    for (const c of chunk.choices) {
      reasoning += c.delta.reasoning_content ?? '';
      text += c.delta.content ?? '';
    }
  }
  assert.equal(reasoning, REASONING);
  assert.equal(text, THINK_TEXT);
});

await check('openai: generated images (compatible servers\' "images" member)', async () => {
  const r = await openai.chat.completions.create({ model: 'fake-media', messages: userMsg });
  assert.equal(r.choices[0].message.content, TEXT);
  assert.equal(r.choices[0].message.images[0].image_url.url, MEDIA_URL);
  const stream = await openai.chat.completions.create({ model: 'fake-media', messages: userMsg, stream: true });
  const urls = [];
  for await (const chunk of stream) for (const im of chunk.choices[0]?.delta?.images ?? []) urls.push(im.image_url.url);
  assert.deepEqual(urls, [MEDIA_URL]);
});

await check('openai: model list', async () => {
  const ids = [];
  for await (const m of openai.models.list()) {
    assert.equal(m.object, 'model');
    ids.push(m.id);
  }
  assert.deepEqual(ids, ['fake-model-1', 'fake-model-2']);
});

await check('openai: HTTP error', async () => {
  await assert.rejects(
    openai.chat.completions.create({ model: 'fake-error', messages: userMsg }),
    (e) => e instanceof OpenAI.RateLimitError && e.status === 429 && /told to fail/.test(e.message),
  );
});

// --- Anthropic ------------------------------------------------------------------------------
const anthropic = new Anthropic({ apiKey: 'test-anthropic-key', baseURL: base, maxRetries: 0, timeout: 20000 });
const aReq = { max_tokens: 256, messages: userMsg };
const TOOLS_ANTHROPIC = [{
  name: TOOL_NAME,
  description: 'Weather for a city',
  input_schema: TOOLS_OPENAI[0].function.parameters,
}];

await check('anthropic: plain message', async () => {
  const m = await anthropic.messages.create({ model: 'fake-text', ...aReq });
  assert.equal(m.type, 'message');
  assert.equal(m.role, 'assistant');
  assert.match(m.id, /^msg_/);
  assert.equal(m.model, 'fake-text');
  assert.equal(m.content.length, 1);
  assert.equal(m.content[0].type, 'text');
  assert.equal(m.content[0].text, TEXT);
  assert.equal(m.stop_reason, 'end_turn');
  assert.equal(m.stop_sequence, null);
  assert.equal(m.usage.input_tokens, USAGE.input);
  assert.equal(m.usage.output_tokens, USAGE.output);
});

await check('anthropic: streamed message (raw events)', async () => {
  const stream = await anthropic.messages.create({ model: 'fake-text', ...aReq, stream: true });
  const types = [];
  let text = '';
  for await (const ev of stream) {
    types.push(ev.type);
    if (ev.type === 'content_block_delta' && ev.delta.type === 'text_delta') text += ev.delta.text;
  }
  assert.equal(text, TEXT);
  assert.equal(types[0], 'message_start');
  assert.equal(types.at(-2), 'message_delta');
  assert.equal(types.at(-1), 'message_stop');
  assert.ok(types.includes('content_block_start') && types.includes('content_block_stop'));
});

await check('anthropic: streamed message (helper)', async () => {
  let text = '';
  const stream = anthropic.messages.stream({ model: 'fake-text', ...aReq }).on('text', (t) => { text += t; });
  const m = await stream.finalMessage();
  assert.equal(text, TEXT);
  assert.equal(m.content[0].text, TEXT);
  assert.equal(m.stop_reason, 'end_turn');
  assert.equal(m.usage.input_tokens, USAGE.input);
  assert.equal(m.usage.output_tokens, USAGE.output);
});

await check('anthropic: plain tool use', async () => {
  const m = await anthropic.messages.create({ model: 'fake-tool', ...aReq, tools: TOOLS_ANTHROPIC });
  assert.equal(m.stop_reason, 'tool_use');
  const use = m.content.find((b) => b.type === 'tool_use');
  assert.ok(use);
  assert.match(use.id, /^toolu_/);
  assert.equal(use.name, TOOL_NAME);
  assert.deepEqual(use.input, TOOL_ARGS);
});

await check('anthropic: streamed tool use (input_json_delta)', async () => {
  let partials = 0;
  const stream = anthropic.messages.stream({ model: 'fake-tool', ...aReq, tools: TOOLS_ANTHROPIC })
    .on('inputJson', () => { partials++; });
  const m = await stream.finalMessage();
  assert.ok(partials >= 2, `input came in ${partials} piece(s)`);
  assert.equal(m.stop_reason, 'tool_use');
  const use = m.content.find((b) => b.type === 'tool_use');
  assert.equal(use.name, TOOL_NAME);
  assert.deepEqual(use.input, TOOL_ARGS);
});

await check('anthropic: streamed thinking', async () => {
  let thinking = '';
  const stream = anthropic.messages.stream({ model: 'fake-think', ...aReq, thinking: { type: 'enabled', budget_tokens: 1024 } })
    .on('thinking', (t) => { thinking += t; });
  const m = await stream.finalMessage();
  assert.equal(thinking, REASONING);
  assert.equal(m.content[0].type, 'thinking');
  assert.equal(m.content[0].thinking, REASONING);
  assert.ok(m.content[0].signature.length > 0);
  assert.equal(m.content[1].type, 'text');
  assert.equal(m.content[1].text, THINK_TEXT);
});

await check('anthropic: stream split every 3 bytes', async () => {
  const m = await anthropic.messages.stream({ model: 'fake-split', ...aReq }).finalMessage();
  assert.equal(m.content[0].text, TEXT);
});

await check('anthropic: HTTP error', async () => {
  await assert.rejects(
    anthropic.messages.create({ model: 'fake-error', ...aReq }),
    (e) => e instanceof Anthropic.RateLimitError && e.status === 429 && /told to fail/.test(e.message),
  );
});

// --- Gemini ---------------------------------------------------------------------------------
const gemini = new GoogleGenAI({ apiKey: 'test-gemini-key', httpOptions: { baseUrl: base, timeout: 20000 } });
const TOOLS_GEMINI = [{
  functionDeclarations: [{
    name: TOOL_NAME,
    description: 'Weather for a city',
    parametersJsonSchema: TOOLS_OPENAI[0].function.parameters,
  }],
}];

await check('gemini: plain generateContent', async () => {
  const r = await gemini.models.generateContent({ model: 'fake-text', contents: 'Hi' });
  assert.equal(r.text, TEXT);
  assert.equal(r.candidates[0].finishReason, 'STOP');
  assert.equal(r.candidates[0].content.role, 'model');
  assert.equal(r.usageMetadata.promptTokenCount, USAGE.input);
  assert.equal(r.usageMetadata.candidatesTokenCount, USAGE.output);
  assert.equal(r.modelVersion, 'fake-text');
});

await check('gemini: streamGenerateContent', async () => {
  const stream = await gemini.models.generateContentStream({ model: 'fake-text', contents: 'Hi' });
  let text = '';
  let finish = null;
  let usage = null;
  let n = 0;
  for await (const chunk of stream) {
    n++;
    text += chunk.text ?? '';
    if (chunk.candidates?.[0]?.finishReason) finish = chunk.candidates[0].finishReason;
    if (chunk.usageMetadata) usage = chunk.usageMetadata;
  }
  assert.ok(n >= 2, `${n} chunk(s)`);
  assert.equal(text, TEXT);
  assert.equal(finish, 'STOP');
  assert.equal(usage.candidatesTokenCount, USAGE.output);
});

await check('gemini: plain function call', async () => {
  const r = await gemini.models.generateContent({ model: 'fake-tool', contents: 'Weather?', config: { tools: TOOLS_GEMINI } });
  assert.equal(r.functionCalls.length, 1);
  assert.equal(r.functionCalls[0].name, TOOL_NAME);
  assert.deepEqual(r.functionCalls[0].args, TOOL_ARGS);
});

await check('gemini: streamed function call', async () => {
  const stream = await gemini.models.generateContentStream({ model: 'fake-tool', contents: 'Weather?', config: { tools: TOOLS_GEMINI } });
  const calls = [];
  for await (const chunk of stream) calls.push(...(chunk.functionCalls ?? []));
  assert.equal(calls.length, 1);
  assert.equal(calls[0].name, TOOL_NAME);
  assert.deepEqual(calls[0].args, TOOL_ARGS);
});

await check('gemini: thought parts', async () => {
  const r = await gemini.models.generateContent({ model: 'fake-think', contents: 'Hi' });
  const parts = r.candidates[0].content.parts;
  assert.equal(parts[0].thought, true);
  assert.equal(parts[0].text, REASONING);
  assert.equal(r.text, THINK_TEXT);
  const stream = await gemini.models.generateContentStream({ model: 'fake-think', contents: 'Hi' });
  let thoughts = '';
  let text = '';
  for await (const chunk of stream) {
    for (const p of chunk.candidates?.[0]?.content?.parts ?? []) {
      if (p.thought) thoughts += p.text; else text += p.text ?? '';
    }
  }
  assert.equal(thoughts, REASONING);
  assert.equal(text, THINK_TEXT);
});

await check('gemini: stream split every 3 bytes', async () => {
  const stream = await gemini.models.generateContentStream({ model: 'fake-split', contents: 'Hi' });
  let text = '';
  for await (const chunk of stream) text += chunk.text ?? '';
  assert.equal(text, TEXT);
});

await check('gemini: generated image parts', async () => {
  const r = await gemini.models.generateContent({ model: 'fake-media', contents: 'Draw' });
  assert.deepEqual(r.candidates[0].content.parts.find((p) => p.inlineData).inlineData, MEDIA);
  assert.equal(r.text, TEXT);
  const stream = await gemini.models.generateContentStream({ model: 'fake-media', contents: 'Draw' });
  const media = [];
  for await (const chunk of stream) {
    for (const p of chunk.candidates?.[0]?.content?.parts ?? []) if (p.inlineData) media.push(p.inlineData);
  }
  assert.deepEqual(media, [MEDIA]);
});

await check('gemini: HTTP error', async () => {
  await assert.rejects(
    gemini.models.generateContent({ model: 'fake-error', contents: 'Hi' }),
    (e) => e.status === 429 && /told to fail/.test(e.message),
  );
});

const failed = results.filter(([, e]) => e);
console.log(`sdk_check: ${results.length - failed.length} ok, ${failed.length} failing`);
process.exit(failed.length ? 1 : 0);
