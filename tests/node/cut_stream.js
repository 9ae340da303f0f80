// One streamed answer that the model service breaks off halfway, read with an official
// SDK's own stream reader the way a coding client reads it: the reader must raise the
// failure instead of handing back the cut-off text as a whole answer.
//   node cut_stream.js chat|gemini <base URL> <model>
// Prints {"raised": false, "text": ...} when the stream read as whole, or
// {"raised": true, "name", "message", "status", "code", "type", "text"} with the text
// shown before the failure.
'use strict';

const [dialect, baseURL, model] = process.argv.slice(2);
const QUESTION = 'Tell me a story.';

async function chat(shown) {
  const OpenAI = require('openai');
  const client = new OpenAI({ apiKey: 'test-key', baseURL, maxRetries: 0 });
  const stream = await client.chat.completions.create({
    model,
    messages: [{ role: 'user', content: QUESTION }],
    stream: true,
  });
  for await (const chunk of stream) shown.text += chunk.choices[0]?.delta?.content || '';
}

async function gemini(shown) {
  const { GoogleGenAI } = require('@google/genai');
  const ai = new GoogleGenAI({ apiKey: 'test-key', httpOptions: { baseUrl: baseURL } });
  for await (const chunk of await ai.models.generateContentStream({ model, contents: QUESTION })) {
    for (const part of chunk.candidates?.[0]?.content?.parts || []) {
      if (typeof part.text === 'string' && !part.thought) shown.text += part.text;
    }
  }
}

const runs = { chat, gemini };

async function main() {
  const shown = { text: '' };
  const run = runs[dialect];
  if (!run) throw new Error(`unknown dialect ${dialect}`);
  try {
    await run(shown);
    return { raised: false, text: shown.text };
  } catch (error) {
    return {
      raised: true,
      name: error.constructor.name,
      message: error.message,
      status: error.status ?? null,
      code: error.code ?? null,
      type: error.type ?? null,
      text: shown.text,
    };
  }
}

main()
  .then((result) => process.stdout.write(JSON.stringify(result) + '\n'))
  .catch((error) => {
    process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
    process.exitCode = 1;
  });
