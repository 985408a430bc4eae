// A placeholder page: logs in (a password form in system mode, a button for
// the single-user login address), shows who is logged in and their shares,
// and logs out.
"use strict";

const entryPath = "/webapi/entry";
// The session's token lives in this page's memory only; after a reload the
// host hands it out again for the session cookie (GET /session).
let sessionToken = "";

function show(id) {
  for (const view of ["password-login", "address-login", "address-needed", "session"]) {
    document.getElementById(view).hidden = view !== id;
  }
}

function say(text) {
  document.getElementById("message").textContent = text;
}

async function readEnvelope(response) {
  try {
    return await response.json();
  } catch (e) {
    return { success: false, error: { code: 0, detail: { reason: "the host sent no readable reply" } } };
  }
}

function reasonOf(envelope) {
  const detail = envelope.error && envelope.error.detail;
  return detail && detail.reason ? detail.reason : "the request failed";
}

function formBody(fields) {
  return { method: "POST", body: new URLSearchParams(fields), credentials: "same-origin" };
}

async function entry(fields) {
  const init = formBody(fields);
  init.headers = { "X-Tarn-Token": sessionToken };
  return readEnvelope(await fetch(entryPath, init));
}

const privilegeWords = { rw: "read-write", ro: "read-only" };

async function listShares() {
  const list = document.getElementById("shares");
  const note = document.getElementById("shares-note");
  list.replaceChildren();
  note.textContent = "";
  const envelope = await entry({ api: "TARN.Ondel.List", version: "1", method: "shares" });
  if (!envelope.success) {
    // 9001: this host has no browsing module.
    note.textContent = envelope.error && envelope.error.code === 9001
      ? "This host offers no list of shares." : reasonOf(envelope);
    return;
  }
  for (const share of envelope.data.shares) {
    const item = document.createElement("li");
    item.textContent = share.path + " (" + (privilegeWords[share.privilege] || share.privilege) + ")";
    list.append(item);
  }
  if (envelope.data.shares.length === 0) note.textContent = "No share is open to you.";
}

function loggedIn(data) {
  sessionToken = data.token;
  document.getElementById("session-account").textContent = data.account;
  say("");
  show("session");
  listShares();
}

async function restoreSession() {
  const response = await fetch("/session", { credentials: "same-origin" });
  const envelope = await readEnvelope(response);
  if (envelope.success) {
    loggedIn(envelope.data);
    return;
  }
  const login = envelope.error && envelope.error.detail && envelope.error.detail.login;
  show(login === "password" ? "password-login" : "address-needed");
}

async function passwordLogin(event) {
  event.preventDefault();
  const form = event.target;
  const response = await fetch(entryPath, formBody({
    api: "TARN.API.Auth", version: "1", method: "login",
    account: form.account.value, passwd: form.passwd.value,
  }));
  form.passwd.value = "";
  const envelope = await readEnvelope(response);
  if (envelope.success) loggedIn(envelope.data);
  else say(reasonOf(envelope));
}

function offerAddressLogin(loginToken) {
  show("address-login");
  document.getElementById("address-login-button").addEventListener("click", async () => {
    const response = await fetch("/login", formBody({ token: loginToken }));
    const envelope = await readEnvelope(response);
    if (envelope.success) loggedIn(envelope.data);
    else say(reasonOf(envelope));
  }, { once: true });
}

async function logout() {
  const envelope = await entry({ api: "TARN.API.Auth", version: "1", method: "logout" });
  sessionToken = "";
  say(envelope.success ? "Logged out." : reasonOf(envelope));
  restoreSession();
}

function start() {
  document.getElementById("password-login").addEventListener("submit", passwordLogin);
  document.getElementById("logout").addEventListener("click", logout);
  const loginToken = location.pathname === "/login" ? new URLSearchParams(location.search).get("token") : null;
  if (loginToken) {
    // Out of the address bar and the history before anything else happens.
    history.replaceState(null, "", "/");
    offerAddressLogin(loginToken);
  } else {
    restoreSession();
  }
}

start();
