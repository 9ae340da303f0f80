// Runs a command-line client against a fake model service on loopback that answers its
// model requests, and reports what the client sent and printed:
//   node answered_run.js <port> <timeout ms> <program> [args...]
// Chat Completions and Gemini requests get a short answer holding ANSWER (streamed when
// asked for), model lists get one model; anything else is refused. The script prints
// {"requests": [...], "stdout": text, "exit": code} as one line once the client exits
// or the time is up.
'use strict';
const http = require('http');
const { spawn } = require('child_process');

const ANSWER = 'Tessary fake answer 7319';
const [port, timeoutMs, program, ...args] = process.argv.slice(2);
const requests = [];
let stdout = '';
let child;
let finished = false;

function finish(code) {
  if (finished) return;
  finished = true;
  // The client runs in a process group of its own, so its helpers go with it.
  if (child) {
    try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* already gone */ }
  }
  server.close();
  // Writes to a pipe are asynchronous: exit only once the report is out.
  process.stdout.write(JSON.stringify({ requests, stdout, exit: code }) + '\n', () => process.exit(0));
}

function parsed(body) {
  try { return JSON.parse(body); } catch (e) { return null; }
}

function chatAnswer(res, model, stream) {
  const id = 'chatcmpl-fake';
  const created = Math.floor(Date.now() / 1000);
  const usage = { prompt_tokens: 5, completion_tokens: 4, total_tokens: 9 };
  if (!stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({
      id, object: 'chat.completion', created, model,
      choices: [{ index: 0, message: { role: 'assistant', content: ANSWER }, finish_reason: 'stop' }],
      usage,
    }));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const chunk = (delta, finishReason, extra) => JSON.stringify({
    id, object: 'chat.completion.chunk', created, model,
    choices: [{ index: 0, delta, finish_reason: finishReason }], ...extra,
  });
  res.write(`data: ${chunk({ role: 'assistant', content: '' }, null)}\n\n`);
  res.write(`data: ${chunk({ content: ANSWER }, null)}\n\n`);
  res.write(`data: ${chunk({}, 'stop', { usage })}\n\n`);
  res.end('data: [DONE]\n\n');
}

function geminiAnswer(res, stream) {
  const answer = {
    candidates: [{ content: { role: 'model', parts: [{ text: ANSWER }] }, finishReason: 'STOP', index: 0 }],
    usageMetadata: { promptTokenCount: 5, candidatesTokenCount: 4, totalTokenCount: 9 },
  };
  if (!stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(answer));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  res.end(`data: ${JSON.stringify(answer)}\n\n`);
}

function refuse(res) {
  res.writeHead(404, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ error: { code: 404, message: 'fake model service: no such route' } }));
}

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (piece) => { body += piece; });
  req.on('end', () => {
    const json = parsed(body);
    // The start of the body is enough to read the model from.
    requests.push({ method: req.method, url: req.url, headers: req.headers, body: body.slice(0, 4096) });
    const path = req.url.split('?')[0];
    if (req.method === 'GET' && path.endsWith('/models')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: [{ id: 'fake-model', object: 'model', owned_by: 'fake' }] }));
    } else if (req.method === 'POST' && path.endsWith('/chat/completions')) {
      chatAnswer(res, (json && json.model) || '', Boolean(json && json.stream));
    } else if (req.method === 'POST' && path.endsWith(':streamGenerateContent')) {
      geminiAnswer(res, true);
    } else if (req.method === 'POST' && path.endsWith(':generateContent')) {
      geminiAnswer(res, false);
    } else if (req.method === 'POST' && path.endsWith(':countTokens')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ totalTokens: 5 }));
    } else {
      refuse(res);
    }
  });
});

server.listen(Number(port), '127.0.0.1', () => {
  child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env: process.env, detached: true });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (piece) => { if (stdout.length < 65536) stdout += piece; });
  child.stderr.on('data', (piece) => process.stderr.write(piece));
  child.on('exit', (code) => setTimeout(() => finish(code), 100));
});
setTimeout(() => finish('timeout'), Number(timeoutMs));
