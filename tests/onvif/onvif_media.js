// Drives the media service with the npm "onvif" client (and node-onvif for the
// snapshot) and prints one JSON line per step:
//   {"step": NAME, "ok": true, "value": ...} or {"step": NAME, "ok": false, "error": TEXT}
// Usage: node onvif_media.js HOST PORT USER PASSWORD STEP...
// connect() comes first; then the steps:
//   profiles            the profiles' tokens and their video source tokens
//   streams             per profile: its stream address and its encoder configuration
//   snapshotUri=TOKEN   GetSnapshotUri of a profile
//   httpUri             GetStreamUri with Protocol HTTP (a fault is expected)
//   set=TOKEN:JSON      reads the encoder configuration, changes what JSON gives
//                       (width, height, fps, bitrate, encoding) and writes it all back
//   audio=RATE          the same for the audio encoder's SampleRate
//   snapshot=FILE       node-onvif init() and fetchSnapshot(): the picture to FILE
'use strict';
const fs = require('fs');
const { Cam } = require('onvif');

const [host, port, username, password, ...steps] = process.argv.slice(2);
const cam = new Cam({ hostname: host, port: Number(port), username, password, autoconnect: false,
  timeout: 10000 });
let lastReply = '';
cam.on('rawResponse', (xml) => { lastReply = xml; });

function encoder(c) {
  return { token: c.$.token, encoding: c.encoding, width: c.resolution.width, height: c.resolution.height,
    fps: c.rateControl.frameRateLimit, bitrate: c.rateControl.bitrateLimit };
}

const calls = {
  profiles: (_, cb) => cb(null, cam.profiles.map((p) => ({ token: p.$.token,
    source: p.videoSourceConfiguration.sourceToken }))),
  streams: (_, cb) => {
    const out = [];
    const next = (i) => {
      if (i >= cam.profiles.length) return cb(null, out);
      const token = cam.profiles[i].$.token;
      cam.getStreamUri({ protocol: 'RTSP', profileToken: token }, (err, uri) => {
        if (err) return cb(err);
        cam.getVideoEncoderConfiguration(cam.profiles[i].videoEncoderConfiguration.$.token, (err2, c) => {
          if (err2) return cb(err2);
          out.push({ profile: token, uri: uri.uri, ...encoder(c) });
          next(i + 1);
        });
      });
    };
    next(0);
  },
  snapshotUri: (token, cb) => cam.getSnapshotUri({ profileToken: token }, (err, uri) => cb(err, uri && uri.uri)),
  httpUri: (_, cb) => cam.getStreamUri({ protocol: 'HTTP', profileToken: cam.profiles[0].$.token },
    (err, uri) => cb(err, uri)),
  set: (arg, cb) => {
    const token = arg.slice(0, arg.indexOf(':'));
    const change = JSON.parse(arg.slice(arg.indexOf(':') + 1));
    cam.getVideoEncoderConfiguration(token, (err, c) => {
      if (err) return cb(err);
      if (change.width) c.resolution = { width: change.width, height: change.height };
      if (change.fps !== undefined) c.rateControl.frameRateLimit = change.fps;
      if (change.bitrate !== undefined) c.rateControl.bitrateLimit = change.bitrate;
      if (change.encoding) c.encoding = change.encoding;
      cam.setVideoEncoderConfiguration(c, (err2, now) => cb(err2, now && encoder(now)));
    });
  },
  audio: (rate, cb) => cam.getAudioEncoderConfigurations((err, list) => {
    if (err) return cb(err);
    const c = list[0];
    cam.setAudioEncoderConfiguration({ ...c, token: c.$.token, sampleRate: Number(rate) },
      (err2, now) => cb(err2, now && now.sampleRate));
  }),
  snapshot: (file, cb) => {
    const { OnvifDevice } = require('node-onvif');
    const device = new OnvifDevice({ xaddr: `http://${host}:${port}/onvif/device_service`, user: username,
      pass: password });
    device.init().then(() => device.fetchSnapshot()).then((res) => {
      fs.writeFileSync(file, res.body);
      cb(null, { type: res.headers['content-type'], bytes: res.body.length });
    }).catch((err) => cb(err));
  },
};

function run(i) {
  if (i >= steps.length) return;
  const eq = steps[i].indexOf('=');
  const name = eq < 0 ? steps[i] : steps[i].slice(0, eq);
  const arg = eq < 0 ? undefined : steps[i].slice(eq + 1);
  lastReply = '';
  calls[name](arg, (err, value) => {
    // A fault's innermost subcode, such as "ter:ConfigModify".
    const codes = lastReply.match(/<([a-zA-Z0-9]*:)?Value>[^<]*<\/([a-zA-Z0-9]*:)?Value>/g) || [];
    const code = codes.length ? codes[codes.length - 1].replace(/<[^>]*>/g, '') : undefined;
    console.log(JSON.stringify(err ? { step: name, ok: false, error: String(err.message || err), code }
      : { step: name, ok: true, value }));
    run(i + 1);
  });
}
// connect() first: the camera's clock (WS-Security tokens are dated with it),
// the service addresses and the profiles.
cam.connect((err) => {
  if (err) return console.log(JSON.stringify({ step: 'connect', ok: false, error: String(err.message || err) }));
  run(0);
});
