// A streamed tool round trip driven by an official SDK, as a coding client does it: the
// first streamed answer calls get_weather, the script runs the "tool" and sends its
// result back, and the second streamed answer is the final text. Each SDK's own stream
// helper assembles the answers, so an event it cannot read fails the run.
//   node tool_round_trip.js responses|chat|messages|gemini <base URL> <model>
// Prints {"call": {...}, "text": "..."} on success; exits 1 with the SDK's error otherwise.
'use strict';

const [dialect, baseURL, model] = process.argv.slice(2);
const QUESTION = 'What is the weather in Paris?';
const TOOL_RESULT = 'sunny, 21 degrees';
const PARAMETERS = {
  type: 'object',
  properties: { city: { type: 'string' } },
  required: ['city'],
};

function fail(message) {
  throw new Error(message);
}

async function responsesRoundTrip() {
  const OpenAI = require('openai');
  const client = new OpenAI({ apiKey: 'test-key', baseURL, maxRetries: 0 });
  const tools = [{ type: 'function', name: 'get_weather', description: 'Weather of a city', parameters: PARAMETERS, strict: false }];
  const input = [{ role: 'user', content: QUESTION }];
  const first = await client.responses
    .stream({ model, input, tools, reasoning: { effort: 'high' }, store: false, include: ['reasoning.encrypted_content'] })
    .finalResponse();
  const call = first.output.find((item) => item.type === 'function_call') || fail('no function_call item');
  // Everything the answer held goes back, reasoning included, as a stateless client does.
  input.push(...first.output);
  input.push({ type: 'function_call_output', call_id: call.call_id, output: TOOL_RESULT });
  const second = await client.responses
    .stream({ model, input, tools, reasoning: { effort: 'high' }, store: false, include: ['reasoning.encrypted_content'] })
    .finalResponse();
  return { call: { id: call.call_id, name: call.name, arguments: JSON.parse(call.arguments) }, text: second.output_text };
}

async function chatRoundTrip() {
  const OpenAI = require('openai');
  const client = new OpenAI({ apiKey: 'test-key', baseURL, maxRetries: 0 });
  const tools = [{ type: 'function', function: { name: 'get_weather', description: 'Weather of a city', parameters: PARAMETERS } }];
  const messages = [{ role: 'user', content: QUESTION }];
  const first = await client.chat.completions.stream({ model, messages, tools }).finalChatCompletion();
  const message = first.choices[0].message;
  const call = (message.tool_calls || [])[0] || fail('no tool call');
  messages.push(message);
  messages.push({ role: 'tool', tool_call_id: call.id, content: TOOL_RESULT });
  const second = await client.chat.completions.stream({ model, messages, tools }).finalChatCompletion();
  return {
    call: { id: call.id, name: call.function.name, arguments: JSON.parse(call.function.arguments) },
    text: second.choices[0].message.content,
  };
}

async function messagesRoundTrip() {
  const Anthropic = require('@anthropic-ai/sdk');
  const client = new Anthropic({ apiKey: 'test-key', baseURL, maxRetries: 0 });
  const tools = [{ name: 'get_weather', description: 'Weather of a city', input_schema: PARAMETERS }];
  const messages = [{ role: 'user', content: QUESTION }];
  const first = await client.messages.stream({ model, max_tokens: 1024, messages, tools }).finalMessage();
  const call = first.content.find((block) => block.type === 'tool_use') || fail('no tool_use block');
  messages.push({ role: 'assistant', content: first.content });
  messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: TOOL_RESULT }] });
  const second = await client.messages.stream({ model, max_tokens: 1024, messages, tools }).finalMessage();
  const text = second.content.filter((block) => block.type === 'text').map((block) => block.text).join('');
  return { call: { id: call.id, name: call.name, arguments: call.input }, text };
}

async function geminiRoundTrip() {
  const { GoogleGenAI } = require('@google/genai');
  const ai = new GoogleGenAI({ apiKey: 'test-key', httpOptions: { baseUrl: baseURL } });
  const config = { tools: [{ functionDeclarations: [{ name: 'get_weather', description: 'Weather of a city', parametersJsonSchema: PARAMETERS }] }] };
  const contents = [{ role: 'user', parts: [{ text: QUESTION }] }];
  const read = async () => {
    const parts = [];
    let text = '';
    for await (const chunk of await ai.models.generateContentStream({ model, contents, config })) {
      for (const part of chunk.candidates?.[0]?.content?.parts || []) {
        parts.push(part);
        if (typeof part.text === 'string' && !part.thought) text += part.text;
      }
    }
    return { parts, text };
  };
  const first = await read();
  const callPart = first.parts.find((part) => part.functionCall) || fail('no functionCall part');
  const call = callPart.functionCall;
  // The turn goes back as the command-line client sends it: an answer without a
  // signature is marked as such.
  contents.push({ role: 'model', parts: [{ functionCall: call, thoughtSignature: 'skip_thought_signature_validator' }] });
  contents.push({ role: 'user', parts: [{ functionResponse: { id: call.id, name: call.name, response: { output: TOOL_RESULT } } }] });
  const second = await read();
  return { call: { id: call.id, name: call.name, arguments: call.args }, text: second.text };
}

const runs = { responses: responsesRoundTrip, chat: chatRoundTrip, messages: messagesRoundTrip, gemini: geminiRoundTrip };

(runs[dialect] || (() => Promise.reject(new Error(`unknown dialect ${dialect}`))))()
  .then((result) => {
    process.stdout.write(JSON.stringify(result) + '\n');
  })
  .catch((error) => {
    process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
    process.exitCode = 1;
  });
