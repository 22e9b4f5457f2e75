'use strict';
// Parses an MP4 file with mp4box.js and prints its tracks with their sample
// and sync-sample counts as JSON. Exits 1 when mp4box.js warns or fails.
//   node mp4_peers_check.cjs <folder holding node_modules/mp4box> <file.mp4>
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const [nodeDir, file] = process.argv.slice(2);
const MP4Box = createRequire(path.join(path.resolve(nodeDir), 'package.json'))('mp4box');

const problems = [];
console.warn = (...a) => problems.push(a.join(' '));
console.error = (...a) => problems.push(a.join(' '));
MP4Box.Log.setLogLevel(MP4Box.Log.warn);

const mp4 = MP4Box.createFile(true);
const tracks = {};
let info = null;
mp4.onError = (module, msg) => problems.push(`${module}: ${msg}`);
mp4.onReady = (i) => {
  info = i;
  for (const t of i.tracks) {
    tracks[t.id] = { codec: t.codec, timescale: t.timescale, samples: 0, sync: 0 };
    mp4.setExtractionOptions(t.id, null, { nbSamples: 1000000 });
  }
  mp4.start();
};
mp4.onSamples = (id, _user, samples) => {
  for (const s of samples) {
    tracks[id].samples++;
    if (s.is_sync) tracks[id].sync++;
  }
};

const data = fs.readFileSync(file);
const buf = data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
mp4.appendBuffer(MP4Box.MP4BoxBuffer.fromArrayBuffer(buf, 0));
mp4.flush();

process.stdout.write(JSON.stringify({ fragmented: info ? info.isFragmented : null, tracks, problems }) + '\n');
process.exit(info && problems.length === 0 ? 0 : 1);
