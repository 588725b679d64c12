// The README's picture of the page: the demo piece through variant 14, a region selected.
//   node screenshot.mjs OUT.png [--browser /usr/bin/chromium]   (serve web/ first: scripts/serve-web.sh)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const outFile = path.resolve(process.argv[2] || 'web-page.png');
const browserPath = process.argv[3] === '--browser' ? process.argv[4] : '/usr/bin/chromium';
const base = process.env.QAR_WEB_URL || 'http://127.0.0.1:8017/';
const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qar-web-chromium-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profileDir}`];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: browserPath, args, headless: true, defaultViewport: { width: 1200, height: 1010 } });
try {
  const page = await browser.newPage();
  await page.goto(base);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  await page.click('#demo');
  await page.waitForSelector('body[data-input="1"]');
  for (const profile of ['0', '1']) {
    await page.select('#profile', profile);
    await page.evaluate(() => { document.body.dataset.done = ''; });
    await page.click('#encode');
    await page.waitForSelector('body[data-done="1"]', { timeout: 120000 });
    const speed = await page.evaluate(() => [...document.querySelectorAll('#figure-table tr')].map((r) => r.innerText.replace(/\s+/g, ' ')).filter((t) => /Speed|NMR|SNR/.test(t)));
    console.log(`profile ${profile}: ${speed.join('; ')}`);
  }
  const box = await (await page.$('#over-decoded')).boundingBox();
  await page.mouse.move(box.x + box.width * 0.42, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.61, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await page.keyboard.press('b');
  await page.mouse.move(0, 0);
  await page.screenshot({ path: outFile });
  console.log(`wrote ${outFile}`);
} finally {
  await browser.close();
  fs.rmSync(profileDir, { recursive: true, force: true });
}
