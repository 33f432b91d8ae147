// Node.js HTTP echo for the benchmark: the same two lines, and every connection closes
// after its response.  Usage: node http_echo.js PORT
'use strict';
const http = require('http');

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const mark = req.url.lastIndexOf('?');
    const path = mark < 0 ? req.url : req.url.slice(0, mark);
    const data = req.method === 'POST' ? Buffer.concat(chunks).toString() : mark < 0 ? '' : req.url.slice(mark + 1);
    const text = `Your Path: ${path}\r\nYour Data: ${data}\r\n`;
    res.shouldKeepAlive = false;
    res.writeHead(200, { 'Content-type': 'text/html; charset=UTF-8', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  });
});
server.listen(Number(process.argv[2]), '127.0.0.1');
