// A stand-in for the companion extension in the end-to-end test: a download started from a
// page on 127.0.0.1 is cancelled and handed to OVIK as a catch, and a page named links.html
// hands its links over. Every reply from the native host is posted back to the page's own
// server at /reply, so the test sees what the browser got; a page named start.html is told
// "ready" once the listeners below are in place.
const HOST = "com.brunlax.host";

function report(origin, type, reply, error) {
  fetch(origin + "/reply", {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify({type, reply, error}),
  });
}

function relay(message, origin) {
  chrome.runtime.sendNativeMessage(HOST, message, (reply) => {
    const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
    report(origin, message.type, reply === undefined ? null : reply, error);
  });
}

function fromTestPage(address) {
  try {
    return new URL(address).hostname === "127.0.0.1";
  } catch {
    return false;
  }
}

chrome.downloads.onCreated.addListener((item) => {
  if (!fromTestPage(item.referrer)) return;
  chrome.downloads.cancel(item.id);
  relay({
    type: "catch_download",
    url: item.finalUrl || item.url,
    finalUrl: item.finalUrl || null,
    referrer: item.referrer,
    pageUrl: item.referrer,
    mime: item.mime || null,
    size: item.totalBytes > 0 ? item.totalBytes : null,
    userAgent: navigator.userAgent,
  }, new URL(item.referrer).origin);
});

function greet(address) {
  if (fromTestPage(address) && new URL(address).pathname.endsWith("/start.html"))
    report(new URL(address).origin, "ready", null, null);
}

chrome.tabs.onUpdated.addListener(async (tabId, info, tab) => {
  if (info.status !== "complete" || !fromTestPage(tab.url)) return;
  greet(tab.url);
  const page = new URL(tab.url);
  if (!page.pathname.endsWith("/links.html")) return;
  const [{result}] = await chrome.scripting.executeScript({
    target: {tabId},
    func: () => [...document.links].map((a) => ({url: a.href, text: a.textContent.trim()})),
  });
  relay({type: "add_links", links: result, pageUrl: tab.url, userAgent: navigator.userAgent}, page.origin);
});

// The start page may have loaded before this worker ran.
chrome.tabs.query({}).then((tabs) => tabs.forEach((t) => greet(t.url)));
