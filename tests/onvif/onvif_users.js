// Drives the npm "onvif" client's user calls against the camera and prints one JSON line per step:
//   {"step": NAME, "ok": true, "value": ...} or {"step": NAME, "ok": false, "error": TEXT, "status": N, "xml": REPLY}
// Every raw reply is also written to DUMP_DIR/NNN.xml when DUMP_DIR is set.
// Usage: node onvif_users.js HOST PORT USER PASSWORD wss|digest STEP...
// Steps: time, caps (the service addresses the user calls need), info, getUsers, createUsers=LOGIN:PASSWORD:LEVEL[,...], setUsers=LOGIN:PASSWORD:LEVEL,
//   deleteUsers=LOGIN[,...], setDns=SERVER, factory=Soft|Hard
'use strict';
const fs = require('fs');
const path = require('path');
const { Cam } = require('onvif');

const [host, port, username, password, mode, ...steps] = process.argv.slice(2);
const cam = new Cam({
  hostname: host, port: Number(port), username, password, autoconnect: false, timeout: 10000,
  useWSSecurity: mode === 'wss',
});
let lastStatus = 0;
let lastXml = '';
let dumped = 0;
cam.on('rawResponse', (xml, status) => {
  lastStatus = status;
  lastXml = xml;
  if (process.env.DUMP_DIR) {
    dumped += 1;
    fs.writeFileSync(path.join(process.env.DUMP_DIR, `${process.pid}-${String(dumped).padStart(3, '0')}.xml`), xml);
  }
});

const users = (arg) => arg.split(',').map((u) => {
  const [name, pass, level] = u.split(':');
  return { username: name, password: pass, userLevel: level };
});

function call(name, arg, cb) {
  switch (name) {
    case 'time': return cam.getSystemDateAndTime(cb);
    case 'caps': return cam.getCapabilities(cb);
    case 'info': return cam.getDeviceInformation(cb);
    case 'getUsers': return cam.getUsers(cb);
    case 'createUsers': return cam.createUsers(users(arg), cb);
    case 'setUsers': return cam.setUsers(users(arg), cb);
    case 'deleteUsers': return cam.deleteUsers(arg.split(','), cb);
    case 'setDns':
      return cam.setDNS({ fromDHCP: false, searchDomain: 'lab', DNSManual: [{ type: 'IPv4', IPv4Address: arg }] }, cb);
    case 'factory': return cam.setSystemFactoryDefault(arg === 'Hard', cb);
    default: return cb(new Error(`unknown step ${name}`));
  }
}

function run(i) {
  if (i >= steps.length) return;
  const [name, arg] = steps[i].split('=');
  lastStatus = 0;
  lastXml = '';
  call(name, arg, (err, value) => {
    const line = err ? { step: name, ok: false, error: String(err.message || err), status: lastStatus, xml: lastXml }
      : { step: name, ok: true, value };
    console.log(JSON.stringify(line));
    run(i + 1);
  });
}
run(0);
