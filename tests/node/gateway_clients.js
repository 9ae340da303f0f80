// Drives the gateway with an official SDK the way a coding client would: a model list,
// a token count where the dialect has one, a whole answer and a refused request.
// Prints one JSON object with what the SDK returned or raised.
//   node gateway_clients.js <openai-chat|openai-responses|anthropic|genai> <gateway origin>
'use strict';

const [dialect, origin] = process.argv.slice(2);
const key = 'qon-brel';

// What the SDK raised, as its users would look at it.
function describe(error, baseClass) {
  return {
    raised: error.constructor.name,
    isSdkError: error instanceof baseClass,
    status: error.status,
    message: error.message,
    body: error.error ?? null,
  };
}

async function openaiChat() {
  const { OpenAI, APIError } = require('openai');
  const client = new OpenAI({ apiKey: key, baseURL: `${origin}/clients/kimi-code/v1`, maxRetries: 0 });
  const models = [];
  for await (const model of client.models.list()) models.push(model.id);
  const completion = await client.chat.completions.create({
    model: 'up-model',
    messages: [{ role: 'user', content: 'hi' }],
  });
  const unrouted = new OpenAI({ apiKey: key, baseURL: `${origin}/clients/no-route/v1`, maxRetries: 0 });
  let refused = null;
  try {
    await unrouted.chat.completions.create({ model: 'up-model', messages: [{ role: 'user', content: 'hi' }] });
  } catch (error) {
    refused = describe(error, APIError);
  }
  return { models, answer: completion.choices[0].message.content, object: completion.object, refused };
}

async function openaiResponses() {
  const { OpenAI, APIError } = require('openai');
  const client = new OpenAI({ apiKey: key, baseURL: `${origin}/v1`, maxRetries: 0 });
  const models = [];
  for await (const model of client.models.list()) models.push(model.id);
  const response = await client.responses.create({ model: 'up-model', input: 'hi' });
  // A page of another site reaching the loopback port.
  const page = new OpenAI({
    apiKey: key,
    baseURL: `${origin}/v1`,
    maxRetries: 0,
    defaultHeaders: { origin: 'http://evil.example' },
  });
  let refused = null;
  try {
    await page.responses.create({ model: 'up-model', input: 'hi' });
  } catch (error) {
    refused = describe(error, APIError);
  }
  return { models, answer: response.output_text, refused };
}

async function anthropic() {
  const { Anthropic, APIError } = require('@anthropic-ai/sdk');
  const client = new Anthropic({ apiKey: key, baseURL: `${origin}/_tsy/claude`, maxRetries: 0 });
  const models = [];
  for await (const model of client.models.list()) models.push(model.id);
  const request = { model: 'claude-up', messages: [{ role: 'user', content: 'hi' }] };
  const count = await client.messages.countTokens(request);
  const message = await client.messages.create({ ...request, max_tokens: 64 });
  // A client whose connection does not speak Messages has no native count.
  const other = new Anthropic({ apiKey: key, baseURL: `${origin}/clients/claude-alt`, maxRetries: 0 });
  let refused = null;
  try {
    await other.messages.countTokens(request);
  } catch (error) {
    refused = describe(error, APIError);
  }
  return { models, tokens: count.input_tokens, answer: message.content[0].text, refused };
}

async function genai() {
  const { GoogleGenAI, ApiError } = require('@google/genai');
  const ai = new GoogleGenAI({ apiKey: key, httpOptions: { baseUrl: `${origin}/clients/gemini-cli` } });
  const models = [];
  for await (const model of await ai.models.list()) models.push(model.name);
  const response = await ai.models.generateContent({ model: 'up-model', contents: 'hi' });
  // The gateway never estimates a count; Gemini's own count is refused.
  let refused = null;
  try {
    await ai.models.countTokens({ model: 'up-model', contents: 'hi' });
  } catch (error) {
    refused = describe(error, ApiError);
  }
  return { models, answer: response.text, refused };
}

const runs = { 'openai-chat': openaiChat, 'openai-responses': openaiResponses, anthropic, genai };

runs[dialect]()
  .then((result) => process.stdout.write(JSON.stringify(result)))
  .catch((error) => {
    process.stdout.write(JSON.stringify({ failed: String(error && error.stack ? error.stack : error) }));
    process.exitCode = 1;
  });
