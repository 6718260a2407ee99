// Headless chromium loads pylk's page over HTTPS with the kept self-signed
// certificate (accepted for this test) and the page renders.
// Usage: node https_page.test.js <path to pylk>
'use strict';

const { startPylk, launchBrowser, tempDir, runTest, check } = require('./harness');

runTest('https page', async () => {
  const binary = process.argv[2];
  check(binary, 'usage: https_page.test.js <pylk binary>');
  const pylk = await startPylk(binary, ['--tls', '--title=Remote Desk'], {
    PYLK_TLS_DIR: tempDir('pylk-tls-'),
    PYLK_PASSWORD: 'browser-test',
  });
  check(pylk.stderr().includes(`listening on https://127.0.0.1:${pylk.port}`), pylk.stderr());

  const context = await launchBrowser({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const response = await page.goto(`https://127.0.0.1:${pylk.port}/?token=browser-test`, { waitUntil: 'load' });
  check(response.status() === 200, `status ${response.status()}`);
  check((await response.securityDetails())?.protocol?.startsWith('TLS'), 'not served over TLS');
  check((await page.title()) === 'Remote Desk', `title "${await page.title()}"`);

  // The page's own script ran and the page is drawn with its style and font.
  await page.waitForFunction(() => document.getElementById('status')?.textContent.startsWith('pylk'));
  const drawn = await page.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    font: getComputedStyle(document.body).fontFamily,
    visible: document.getElementById('status').getBoundingClientRect().width > 0,
  }));
  check(drawn.background === 'rgb(17, 17, 17)', `background ${drawn.background}`);
  check(drawn.font.startsWith('Inter'), `font ${drawn.font}`);
  check(drawn.visible, 'the status line is not drawn');
  await page.evaluate(() => document.fonts.ready);
  check(await page.evaluate(() => document.fonts.check('16px Inter')), 'the Inter font did not load');
  const shot = await page.screenshot();
  check(shot.length > 1000, 'empty screenshot');
});
