// Placeholder page: shows the answers of two commands and every event it receives.
const bridge = window.nimbra;

function show(id, promise) {
  const el = document.getElementById(id);
  promise.then(
    (value) => { el.textContent = JSON.stringify(value, null, 2); },
    (error) => { el.textContent = `Fehler: ${error}`; },
  );
  return promise.catch(() => {});
}

function record(name, payload) {
  const item = document.createElement('li');
  item.textContent = `${name}: ${JSON.stringify(payload)}`;
  document.getElementById('events').append(item);
}

const events = ['session-state', 'service-status', 'update-state', 'permissions-changed'];

async function start() {
  if (!bridge) {
    document.getElementById('update-state').textContent = 'Keine Verbindung zur Anwendung';
    return;
  }
  const listening = events.map((name) => bridge.listen(name, (payload) => {
    record(name, payload);
    if (name === 'update-state') document.getElementById('update-state').textContent = JSON.stringify(payload, null, 2);
  }));
  await Promise.all([
    show('update-state', bridge.invoke('get_update_state', {})),
    show('permissions', bridge.invoke('get_permissions', {})),
    Promise.allSettled(listening),
  ]);
  document.body.dataset.ready = 'true';
}

start();
