// Node.js byte echo for the benchmark.  Usage: node tcp_echo.js PORT
'use strict';
const net = require('net');

net
  .createServer((socket) => {
    socket.on('error', () => socket.destroy());
    socket.pipe(socket);
  })
  .listen(Number(process.argv[2]), '127.0.0.1');
