// A push subscriber with the npm "onvif" client: its own HTTP consumer, the
// Notifies parsed by the library's parseEventXML. Prints one JSON line per
// step: {"address": ...}, {"topic", "state", "at"} per message (at: arrival in
// ms since the epoch), {"unsubscribed": ok}. It unsubscribes after MESSAGES
// messages, or with MESSAGES "term" at SIGTERM.
// Usage: node onvif_push.js HOST PORT USER PASSWORD LISTEN-IP LISTEN-PORT MESSAGES
'use strict';
const http = require('http');
const { Cam } = require('onvif');

const [host, port, username, password, listenIp, listenPort, wanted] = process.argv.slice(2);
const cam = new Cam({ hostname: host, port: Number(port), username, password, autoconnect: false,
  timeout: 10000 });
let seen = 0;
let done = false;
let subscribed = false;

function finish() {
  if (done) return;
  done = true;
  cam.unsubscribe((err) => {
    console.log(JSON.stringify({ unsubscribed: !err, error: err ? String(err.message || err) : undefined }));
    server.close();
    process.exit(0);
  });
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    const at = Date.now();
    res.end();
    cam.parseEventXML(body, (err, messages) => {
      if (err) return console.log(JSON.stringify({ error: String(err.message || err) }));
      for (const m of [].concat(messages || [])) {
        const msg = m.message.message;
        console.log(JSON.stringify({ topic: m.topic._, state: msg.data.simpleItem.$.Value, at }));
        if (++seen >= Number(wanted) && subscribed) finish();
      }
    });
  });
});

server.listen(Number(listenPort), listenIp, () => {
  // The time first: WS-Security tokens are dated with the camera's clock.
  cam.getSystemDateAndTime(() => cam.getCapabilities((err) => {
    if (err) { console.log(JSON.stringify({ error: String(err.message || err) })); process.exit(1); }
    cam.subscribe({ url: `http://${listenIp}:${listenPort}/notify` }, (err2, sub) => {
      if (err2) { console.log(JSON.stringify({ error: String(err2.message || err2) })); process.exit(1); }
      console.log(JSON.stringify({ address: sub.subscriptionReference.address.href }));
      // The first Notify may have come before this reply.
      subscribed = true;
      if (wanted === 'term') {
        process.on('SIGTERM', finish);
      } else if (seen >= Number(wanted)) {
        finish();
      }
    });
  }));
});
