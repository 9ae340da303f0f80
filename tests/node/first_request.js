// Runs a command-line client against a fake upstream on loopback and reports the
// requests it sent: node first_request.js <port> <timeout ms> <program> [args...]
// The fake upstream answers every request with an error, so the client gives up after
// its first attempt; the script prints {"requests": [...], "exit": code} as one line.
'use strict';
const http = require('http');
const { spawn } = require('child_process');

const [port, timeoutMs, program, ...args] = process.argv.slice(2);
const requests = [];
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
  process.stdout.write(JSON.stringify({ requests, exit: code }) + '\n', () => process.exit(0));
}

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  // The start of the body is enough to read the model from.
  req.on('data', (piece) => { if (body.length < 4096) body = (body + piece).slice(0, 4096); });
  req.on('end', () => {
    requests.push({ method: req.method, url: req.url, headers: req.headers, body });
    res.writeHead(400, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: { type: 'invalid_request_error', message: 'fake upstream' } }));
    // One model request is all the test needs.
    if (req.method === 'POST') setTimeout(() => finish(null), 200);
  });
});

server.listen(Number(port), '127.0.0.1', () => {
  child = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe'], env: process.env, detached: true });
  child.stderr.on('data', (piece) => process.stderr.write(piece));
  child.on('exit', (code) => setTimeout(() => finish(code), 100));
});
setTimeout(() => finish('timeout'), Number(timeoutMs));
