// Shown until the front end's build exists: proves the page, its script and the bridge load.
const root = document.getElementById('root');
const title = document.createElement('h1');
title.textContent = 'OVIK';
const line = document.createElement('p');
line.textContent = window.__OVIK_IPC__ ? 'Desktop shell ready.' : 'Not running inside the desktop shell.';
root.append(title, line);
