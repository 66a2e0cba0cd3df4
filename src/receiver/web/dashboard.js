// The dashboard: reads /api/v1/report for the chosen range and fills the
// page. Texts from the data are set as text, never as HTML.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const usd = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const usdSmall = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', minimumFractionDigits: 4, maximumFractionDigits: 4 });
  const whole = new Intl.NumberFormat('en-US');
  const compact = new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 1 });

  const money = (v) => (v !== 0 && Math.abs(v) < 0.01 ? usdSmall : usd).format(v);
  const tokens = (v) => (v >= 100000 ? compact.format(v) : whole.format(v));
  const percent = (part, all) => (all > 0 ? (100 * part / all).toFixed(1) + '%' : '–');

  function day(offset) {
    const d = new Date(Date.now() + offset * 86400000);
    return d.toISOString().slice(0, 10);
  }

  function ago(text) {
    if (!text) return 'never';
    const t = Date.parse(text);
    if (isNaN(t)) return text;
    const s = Math.max(0, (Date.now() - t) / 1000);
    if (s < 90) return 'just now';
    if (s < 5400) return Math.round(s / 60) + ' min ago';
    if (s < 129600) return Math.round(s / 3600) + ' h ago';
    return Math.round(s / 86400) + ' days ago';
  }

  function duration(seconds) {
    if (seconds < 60) return seconds + ' s';
    if (seconds < 3600) return Math.round(seconds / 60) + ' min';
    return (seconds / 3600).toFixed(1) + ' h';
  }

  // Opus purple, Sonnet blue, Haiku teal, others grey; shades by version.
  const families = {
    opus: ['#7c3aed', '#a78bfa', '#5b21b6', '#c4b5fd'],
    sonnet: ['#2563eb', '#60a5fa', '#1e40af', '#93c5fd'],
    haiku: ['#0d9488', '#5eead4', '#115e59', '#99f6e4'],
    other: ['#6b7280', '#9ca3af', '#374151', '#d1d5db'],
  };
  const used = {};
  function colour(model) {
    if (used[model]) return used[model];
    const family = ['opus', 'sonnet', 'haiku'].find((f) => model.includes(f)) || 'other';
    const taken = Object.values(used).filter((c) => families[family].includes(c)).length;
    used[model] = families[family][taken % families[family].length];
    return used[model];
  }

  function cell(text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  function badge(text, kind) {
    const span = document.createElement('span');
    span.className = 'badge ' + kind;
    span.textContent = text;
    return span;
  }

  function fill(tableId, rows, build, empty) {
    const body = $(tableId).querySelector('tbody');
    body.replaceChildren();
    if (rows.length === 0) {
      const tr = document.createElement('tr');
      const td = cell(empty || 'Nothing in this range.', 'empty');
      td.colSpan = $(tableId).querySelectorAll('thead th').length;
      tr.appendChild(td);
      body.appendChild(tr);
      return;
    }
    for (const row of rows) {
      const tr = document.createElement('tr');
      for (const c of build(row)) tr.appendChild(c);
      body.appendChild(tr);
    }
  }

  function costCell(f) {
    if (f.unpriced_tokens > 0 && f.cost_usd === 0) return cell('unpriced', 'num muted');
    const td = cell(money(f.cost_usd), 'num strong');
    if (f.unpriced_tokens > 0) td.title = whole.format(f.unpriced_tokens) + ' tokens unpriced';
    return td;
  }

  // Every day of the range, so that quiet days show as gaps; the days
  // with usage alone when the range is open or long.
  function allDays(r) {
    const from = Date.parse(r.filter.from + 'T00:00:00Z');
    const to = Date.parse(r.filter.to + 'T00:00:00Z');
    if (isNaN(from) || isNaN(to) || to < from || (to - from) / 86400000 > 366) return r.days;
    const byDay = new Map(r.days.map((d) => [d.day, d]));
    const out = [];
    for (let t = from; t <= to; t += 86400000) {
      const day = new Date(t).toISOString().slice(0, 10);
      out.push(byDay.get(day) || { day, models: [] });
    }
    return out;
  }

  function millis(ms) {
    if (ms < 0) return '–';
    if (ms < 1000) return ms + ' ms';
    if (ms < 60000) return (ms / 1000).toFixed(1) + ' s';
    return (ms / 60000).toFixed(1) + ' min';
  }

  const charts = {};
  function drawChart(id, days, value, format) {
    const labels = days.map((d) => d.day || 'unknown');
    const models = [...new Set(days.flatMap((d) => d.models.map((m) => m.model)))].sort();
    const datasets = models.map((model) => ({
      label: model,
      backgroundColor: colour(model),
      borderRadius: 2,
      data: days.map((d) => {
        const m = d.models.find((x) => x.model === model);
        return m ? value(m) : 0;
      }),
    }));
    if (charts[id]) charts[id].destroy();
    charts[id] = new Chart($(id), {
      type: 'bar',
      data: { labels, datasets },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: false,
        interaction: { mode: 'index', intersect: false },
        plugins: {
          legend: { position: 'bottom', labels: { boxWidth: 12 } },
          tooltip: { callbacks: { label: (c) => c.dataset.label + ': ' + format(c.parsed.y) } },
        },
        scales: {
          x: { stacked: true, grid: { display: false }, ticks: { maxRotation: 0, autoSkipPadding: 12 } },
          y: { stacked: true, beginAtZero: true, ticks: { callback: (v) => format(v) } },
        },
      },
    });
  }

  function query() {
    const p = new URLSearchParams();
    p.set('from', $('from').value);
    p.set('to', $('to').value);
    if ($('machine').value) p.set('machine', $('machine').value);
    if ($('model').value) p.set('model', $('model').value);
    return p;
  }

  function setOptions(select, values, current) {
    const keep = select.value || current;
    select.replaceChildren(new Option('all', ''));
    for (const [value, label] of values) select.appendChild(new Option(label, value));
    select.value = keep;
    if (select.value !== keep) select.value = '';
  }

  let machinesKnown = false;

  async function load() {
    const p = query();
    history.replaceState(null, '', '?' + p.toString());
    for (const a of document.querySelectorAll('a.csv')) {
      const q = new URLSearchParams(p);
      q.set('format', 'csv');
      q.set('by', a.dataset.by);
      a.href = '/api/v1/report?' + q.toString();
    }
    let r;
    try {
      const res = await fetch('/api/v1/report?' + p.toString(), { credentials: 'same-origin' });
      if (res.status === 401) { location.reload(); return; }
      r = await res.json();
      if (!res.ok) throw new Error(r.error ? r.error.message : res.statusText);
    } catch (e) {
      $('load-error').textContent = 'Could not load the report: ' + e.message;
      $('load-error').classList.remove('hidden');
      return;
    }
    $('load-error').classList.add('hidden');
    render(r);
    document.body.dataset.loaded = String(Date.now());
  }

  function render(r) {
    const t = r.total;
    if (!machinesKnown || !r.filter.machine) {
      setOptions($('machine'), r.machines.map((m) => [String(m.id), m.hostname + ' (' + m.person + ')']), new URLSearchParams(location.search).get('machine'));
      machinesKnown = true;
    }
    setOptions($('model'), r.models_available.map((m) => [m, m]), new URLSearchParams(location.search).get('model'));

    $('kpi-cost').textContent = money(t.cost_usd);
    const days = Math.max(1, r.days.length);
    $('kpi-cost-sub').textContent = r.days.length ? money(t.cost_usd / days) + ' per active day' : 'no usage in range';
    $('kpi-tokens').textContent = tokens(t.total_tokens);
    $('kpi-tokens-sub').textContent = percent(t.cache_read_tokens, t.total_tokens) + ' cache reads';
    $('kpi-sessions').textContent = whole.format(t.sessions);
    $('kpi-sessions-sub').textContent = whole.format(t.turns) + ' turns';
    const active = r.machines.filter((m) => m.turns > 0).length;
    const silent = r.machines.filter((m) => m.silent).length;
    $('kpi-machines').textContent = active + ' / ' + r.machines_enrolled;
    $('kpi-machines-sub').textContent = 'active / enrolled' + (silent ? ' · ' + silent + ' silent' : '');
    $('kpi-tools').textContent = whole.format(r.tools_total.calls);
    $('kpi-tools-sub').textContent = percent(r.tools_total.errors, r.tools_total.calls) + ' errors';

    const unpriced = $('unpriced');
    if (t.unpriced_tokens > 0) {
      unpriced.textContent = whole.format(t.unpriced_tokens) + ' tokens are unpriced (no price for ' +
        r.unpriced_models.join(', ') + ') and not in the cost figures.';
      unpriced.classList.remove('hidden');
    } else {
      unpriced.classList.add('hidden');
    }

    const chartDays = allDays(r);
    drawChart('cost-chart', chartDays, (m) => m.cost_usd, money);
    drawChart('tokens-chart', chartDays, (m) => m.total_tokens, tokens);

    fill('persons-table', r.persons, (p) => [cell(p.person), cell(whole.format(p.machines), 'num'),
      cell(whole.format(p.sessions), 'num'), cell(tokens(p.total_tokens), 'num'), costCell(p)]);
    fill('models-table', r.models, (m) => {
      const name = cell(m.model);
      const dot = document.createElement('span');
      dot.className = 'dot';
      dot.style.backgroundColor = colour(m.model);
      name.prepend(dot);
      if (!m.priced) name.appendChild(badge('no price', 'warn'));
      return [name, cell(whole.format(m.sessions), 'num'), cell(whole.format(m.turns), 'num'),
        cell(tokens(m.total_tokens), 'num'), costCell(m)];
    });
    fill('machines-table', r.machines, (m) => {
      const host = cell(m.hostname);
      host.className = 'strong';
      const heard = cell(ago(m.last_seen_at));
      heard.title = 'last request ' + (m.last_seen_at || 'never') + '; heartbeat ' + (m.heartbeat_at || 'never');
      if (m.silent) heard.appendChild(badge('silent > 1 day', 'warn'));
      const b = m.backfill;
      const backfill = cell(b.status ? b.status + ' ' + b.files_done + '/' + b.files_total : '–');
      if (b.stuck) backfill.appendChild(badge('stuck', 'bad'));
      return [host, cell(m.person), cell(m.os + '/' + m.arch), cell(m.agent_version), heard, backfill,
        cell(whole.format(m.sessions), 'num'), cell(whole.format(m.turns), 'num'),
        cell(tokens(m.total_tokens), 'num'), costCell(m)];
    }, 'No machine enrolled yet.');
    fill('projects-table', r.projects, (p) => {
      const name = cell(p.project || '(unknown)');
      if (p.redacted) name.appendChild(badge('hashed', 'info'));
      return [name, cell(whole.format(p.machines), 'num'), cell(whole.format(p.sessions), 'num'),
        cell(tokens(p.total_tokens), 'num'), costCell(p)];
    });
    fill('tools-table', r.tools, (tool) => {
      const rate = cell(percent(tool.errors, tool.calls), 'num');
      if (tool.calls > 0 && tool.errors / tool.calls >= 0.1) rate.classList.add('bad-text');
      return [cell(tool.tool), cell(whole.format(tool.calls), 'num'), cell(whole.format(tool.errors), 'num'),
        rate, cell(millis(tool.median_ms), 'num')];
    });
    fill('sessions-table', r.top_sessions, (s) => {
      const all = s.model_tokens.reduce((a, m) => a + m.tokens, 0);
      const mix = s.model_tokens.map((m) => m.model.replace(/^claude-/, '').replace(/-\d{8}$/, '') +
        ' ' + percent(m.tokens, all)).join(', ');
      const started = cell(s.started_at ? s.started_at.replace('T', ' ').slice(0, 16) : '–');
      started.title = s.session;
      return [started, cell(s.hostname), cell(s.project || '(unknown)'),
        cell(s.source + (s.cron_job ? ' · ' + s.cron_job : '')), cell(mix),
        cell(duration(s.duration_seconds), 'num'), cell(whole.format(s.turns), 'num'),
        cell(tokens(s.total_tokens), 'num'), costCell(s)];
    });
    fill('sources-table', r.sources, (s) => [cell(s.source), cell(whole.format(s.sessions), 'num'),
      cell(tokens(s.total_tokens), 'num'), costCell(s)]);
    fill('cron-table', r.cron_jobs, (c) => {
      const failed = cell(whole.format(c.failed), 'num');
      if (c.failed > 0) failed.classList.add('bad-text');
      const last = cell(ago(c.last_started_at));
      last.appendChild(badge(c.last_exit_code === 0 ? 'ok' : 'exit ' + c.last_exit_code,
        c.last_exit_code === 0 ? 'good' : 'bad'));
      return [cell(c.job), cell(whole.format(c.runs), 'num'), failed, last];
    }, 'No cron runs in this range.');
    fill('backfill-table', r.machines, (m) => {
      const b = m.backfill;
      const status = cell('');
      status.appendChild(badge(b.status || 'not reported',
        b.stuck ? 'bad' : b.status === 'complete' ? 'good' : b.status === 'running' ? 'info' : 'muted'));
      if (b.error) status.title = b.error;
      const files = cell(b.files_total ? b.files_done + ' of ' + b.files_total : '–');
      return [cell(m.hostname), status, files, cell(ago(b.reported_at))];
    }, 'No machine enrolled yet.');

    $('footer').textContent = 'Generated ' + r.generated_at + ' for ' + (r.filter.from || 'the start') +
      ' to ' + (r.filter.to || 'today') + ' (UTC days). Estimates at list prices.';
  }

  function init() {
    const p = new URLSearchParams(location.search);
    $('to').value = p.has('to') ? p.get('to') : day(0);
    $('from').value = p.has('from') ? p.get('from') : day(-29);
    $('filters').addEventListener('submit', (e) => { e.preventDefault(); load(); });
    for (const b of document.querySelectorAll('.quick button')) {
      b.addEventListener('click', () => {
        $('to').value = day(0);
        $('from').value = day(1 - Number(b.dataset.days));
        load();
      });
    }
    $('machine').addEventListener('change', load);
    $('model').addEventListener('change', load);
    load();
  }

  init();
})();
