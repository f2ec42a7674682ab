// The start-up check the smoke test asks for (DOWNLOADER_SMOKE_REPORT): runs as the body of an
// async function in the main window once its page has loaded, and reports what the page sees.
const started = Date.now();
const pause = () => new Promise((r) => setTimeout(r, 50));
while (document.readyState !== 'complete' && Date.now() - started < 10000) await pause();
const root = document.getElementById('root');
while (root && root.childElementCount === 0 && Date.now() - started < 15000) await pause();

let refusal = null;
try {
  await window.__OVIK_IPC__.invoke('no_such_command', {});
} catch (e) {
  refusal = e;
}

const unlisten = await window.__OVIK_IPC__.listen('download:state', () => {});
const listenGivesUnlisten = typeof unlisten === 'function';
unlisten();
const notificationPermission = await window.__OVIK_IPC__.notification.permission();

// The page policy must keep inline script out.
const s = document.createElement('script');
s.textContent = 'window.__ovikInlineRan = true;';
document.head.appendChild(s);

// A page can't open windows of its own.
const opened = window.open('https://example.invalid/');

return JSON.stringify({
  windowOpenRefused: opened === null,
  isDesktop: typeof window.__OVIK_IPC__ === 'object' && window.__OVIK_IPC__ !== null,
  title: document.title,
  href: location.href,
  rendered: !!root && root.childElementCount > 0,
  refusal,
  listenGivesUnlisten,
  notificationPermission,
  inlineScriptBlocked: window.__ovikInlineRan !== true,
  width: window.innerWidth,
  height: window.innerHeight,
});
