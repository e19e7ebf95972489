// Starts what the browser tests run against: the demo content tree
// (scripts/demo-content) served by lighttpd (WebDAV, Digest login),
// redis-server with a password, and the built site pointed at both, each on
// a free 127.0.0.1 port. stop() kills all three and removes the temporary
// folder.

import { spawn, execFile } from 'node:child_process';
import { accessSync, closeSync, constants, openSync, readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.SITE_SOURCE_DIR || path.resolve(here, '..', '..', '..');
export const siteExecutable = process.env.SITE_EXECUTABLE || path.join(sourceDir, 'build', 'site');

const davPrefix = 'remote.php/dav/files/test/website';

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

function readLog(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// Polls the port (a child's listening socket gives no event to wait on)
// until it answers, the child ends, or the deadline passes.
async function awaitPort(port, child, name, log, deadlineMs = 30000) {
  const end = Date.now() + deadlineMs;
  let pause = 5;
  while (Date.now() < end) {
    if (await portAnswers(port)) return;
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${name} ended early; its log:\n${readLog(log)}`);
    }
    await new Promise((r) => setTimeout(r, pause));
    pause = Math.min(pause * 2, 50);
  }
  throw new Error(`${name} does not answer on port ${port}; its log:\n${readLog(log)}`);
}

function start(cmd, args, env, log) {
  const fd = openSync(log, 'a', 0o600);
  const child = spawn(cmd, args, { env, stdio: ['ignore', fd, fd] });
  closeSync(fd);
  return child;
}

function sanitizerEnv() {
  const out = {};
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) out[name] = process.env[name];
  }
  return out;
}

// `env`: further environment of the site (e.g. PAGE_CONTENT).
export async function startSite({ env = {} } = {}) {
  const work = await fs.mkdtemp(path.join(os.tmpdir(), 'site-browser-'));
  const children = [];
  const stop = async () => {
    for (const c of children) {
      if (c.exitCode === null && c.signalCode === null) {
        const ended = new Promise((r) => c.once('exit', r));
        c.kill('SIGKILL');
        await ended;
      }
    }
    await fs.rm(work, { recursive: true, force: true });
  };
  try {
    const root = path.join(work, 'docs', davPrefix);
    await fs.mkdir(path.join(work, 'dav'), { recursive: true });
    await fs.mkdir(path.join(work, 'redis'), { recursive: true });
    await promisify(execFile)(path.join(sourceDir, 'scripts', 'demo-content'), [root]);

    const davPassword = crypto.randomBytes(12).toString('hex');
    const redisPassword = crypto.randomBytes(12).toString('hex');
    const [davPort, redisPort, sitePort] = [await freePort(), await freePort(), await freePort()];

    await fs.writeFile(path.join(work, 'dav', 'users'), `test:${davPassword}\n`, { mode: 0o600 });
    const davLog = path.join(work, 'dav', 'stdout.log');
    const dav = start(
      '/usr/sbin/lighttpd',
      ['-D', '-f', path.join(sourceDir, 'scripts', 'lighttpd-webdav.conf')],
      {
        PATH: process.env.PATH,
        DAV_ROOT: path.join(work, 'docs'),
        DAV_PORT: String(davPort),
        DAV_RUN: path.join(work, 'dav'),
        DAV_AUTH: 'digest',
      },
      davLog,
    );
    children.push(dav);
    await awaitPort(davPort, dav, 'lighttpd', davLog);

    const redisConf = path.join(work, 'redis', 'redis.conf');
    await fs.writeFile(
      redisConf,
      [
        `port ${redisPort}`,
        'bind 127.0.0.1',
        'save ""',
        'appendonly no',
        'daemonize no',
        `dir "${path.join(work, 'redis')}"`,
        `requirepass ${redisPassword}`,
        '',
      ].join('\n'),
      { mode: 0o600 },
    );
    const redisLog = path.join(work, 'redis', 'redis.log');
    const redis = start('/usr/bin/redis-server', [redisConf], { PATH: process.env.PATH }, redisLog);
    children.push(redis);
    await awaitPort(redisPort, redis, 'redis-server', redisLog);

    const siteLog = path.join(work, 'site.log');
    const site = start(
      siteExecutable,
      [],
      {
        PORT: String(sitePort),
        WEBDAV_URL: `http://127.0.0.1:${davPort}/${davPrefix}`,
        WEBDAV_USER: 'test',
        TEST_PW: davPassword,
        VALKEY_ADDR: `127.0.0.1:${redisPort}`,
        VALKEY_PASSWORD: redisPassword,
        ...env,
        ...sanitizerEnv(),
      },
      siteLog,
    );
    children.push(site);
    await awaitPort(sitePort, site, siteExecutable, siteLog);

    return {
      origin: `http://127.0.0.1:${sitePort}`,
      port: sitePort,
      log: () => readLog(siteLog),
      running: () => site.exitCode === null && site.signalCode === null,
      secrets: [davPassword, redisPassword],
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

// The chromium to drive: CHROMIUM (a path) or the first of the usual names
// on PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const p = path.join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// Headless chromium (findChromium) that reaches nothing but loopback: no
// name is looked up, and none of the browser's own background traffic runs.
export async function launchChromium() {
  const executablePath = findChromium();
  if (!executablePath) {
    throw new Error('no chromium on PATH (scripts/deps installs it); or set CHROMIUM');
  }
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
}
