// The method selector and, for CLEAN-SC and orthogonal beamforming, the strongest sources beside
// the map. camera.js hands every status document to zelMethods.show.
'use strict';

const zelMethods = (() => {
  const byId = (id) => document.getElementById(id);
  // Which settings each method takes, and how the page shows them.
  const FIELDS = {
    gamma: { label: 'gamma', min: 0.01, step: 0.5, methods: ['functional'] },
    components: { label: 'components', min: 1, step: 1, methods: ['orth'] },
    damping: { label: 'damping', min: 0.05, max: 1, step: 0.05, methods: ['cleansc'] },
    iterations: { label: 'iterations (0: auto)', min: 0, step: 1, methods: ['cleansc'] },
  };
  const LISTS_SOURCES = ['cleansc', 'orth'];
  let editing = false;

  function build() {
    const panel = document.createElement('div');
    panel.id = 'method-panel';
    let html = '<h2>Method</h2><label>method <select id="method">' +
      '<option value="conventional">conventional</option>' +
      '<option value="cleansc">CLEAN-SC</option>' +
      '<option value="orth">orthogonal</option>' +
      '<option value="functional">functional</option></select></label><br>';
    for (const [key, f] of Object.entries(FIELDS)) {
      html += `<label id="method-${key}-label">${f.label} <input id="method-${key}" ` +
        `type="number" min="${f.min}"${f.max ? ` max="${f.max}"` : ''} step="${f.step}"></label>`;
    }
    panel.innerHTML = html;
    byId('error').before(panel);
    const list = document.createElement('div');
    list.id = 'sources';
    list.innerHTML = '<h2>Sources</h2><table><tbody id="source-rows"></tbody></table>';
    list.style.display = 'none';
    byId('warning').after(list);
  }

  async function post(changes) {
    byId('error').textContent = '';
    const r = await fetch('api/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(changes),
    });
    const body = await r.json();
    if (!r.ok) {
      byId('error').textContent = body.error;
      return;
    }
    editing = false;
    showSettings(body);
  }

  function wire() {
    byId('method').addEventListener('change', () => post({ method: byId('method').value }));
    for (const key of Object.keys(FIELDS)) {
      const input = byId(`method-${key}`);
      input.addEventListener('focus', () => { editing = true; });
      input.addEventListener('blur', () => { editing = false; });
      input.addEventListener('change', () => post({ [key]: Number(input.value) }));
    }
  }

  function showSettings(s) {
    if (!s.method) return;
    for (const [key, f] of Object.entries(FIELDS)) {
      byId(`method-${key}-label`).style.display = f.methods.includes(s.method) ? '' : 'none';
    }
    if (editing) return;
    byId('method').value = s.method;
    for (const key of Object.keys(FIELDS)) byId(`method-${key}`).value = s[key];
  }

  function showSources(s) {
    const shown = LISTS_SOURCES.includes(s.method);
    byId('sources').style.display = shown ? '' : 'none';
    if (!shown) return;
    const rows = (s.sources || []).map((p, k) =>
      `<tr><td>${k + 1}</td><td class="n">x ${p.x.toFixed(3)}</td>` +
      `<td class="n">y ${p.y.toFixed(3)}</td><td class="n">z ${p.z.toFixed(3)} m</td>` +
      `<td class="n">${p.level_db === null ? '-' : p.level_db.toFixed(1)} dB</td></tr>`);
    byId('source-rows').innerHTML = rows.join('') || '<tr><td>none yet</td></tr>';
  }

  function show(s) {
    showSettings(s);
    showSources(s);
  }

  build();
  wire();
  return { show };
})();
