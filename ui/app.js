// A minimal page: lists the sites through the engine's commands.
'use strict';
(function () {
  const status = document.getElementById('status');
  const body = document.getElementById('sites');
  function cell(text) {
    const td = document.createElement('td');
    td.textContent = text;
    return td;
  }
  window.vornek.invoke('list_sites', {}).then((sites) => {
    status.textContent = sites.length === 1 ? '1 site' : sites.length + ' sites';
    for (const s of sites) {
      const tr = document.createElement('tr');
      tr.append(cell(s.name), cell(s.url), cell(s.phpVersion), cell(s.status));
      body.append(tr);
    }
  }, (err) => {
    status.textContent = (err && (err.detail || err.kind)) || String(err);
  });
  window.vornek.listen('vornek://progress', (event) => {
    const p = event.payload;
    status.textContent = p.action + ' ' + p.label + (p.percent === null ? '' : ' ' + p.percent + '%');
  });
})();
