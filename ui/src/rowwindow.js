// A table body that holds only the rows near the view, for the result table and the Recovered page
// alike: drawing and scrolling cost the same for ten rows as for a hundred thousand. Spacer rows
// stand for the rows above and below, so the scroll bar and the scroll position are those of the
// whole list.
//
// The rows' markup holds only what the rows show of their data; what the user changes on them (a
// tick, the active row) is put on each drawn row by `decorate`, every time it is drawn, so a row that
// leaves the view and comes back shows the state of now. A row that holds the keyboard focus stays
// drawn while it holds it, wherever the view goes.

// Where each row starts from the top of the body; the last entry is the height of them all.
export function rowTops(count, kindOf, heights) {
  const tops = new Float64Array(count + 1);
  for (let i = 0; i < count; i += 1) tops[i + 1] = tops[i] + heights[kindOf(i)];
  return tops;
}

// The first row whose bottom is below `y` (the row at `y`), or the row count past the end.
function rowAt(tops, y) {
  let low = 0;
  let high = tops.length - 1;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (tops[mid + 1] > y) high = mid;
    else low = mid + 1;
  }
  return low;
}

// Rows [first, last) to draw with the body scrolled `top` pixels and `height` pixels of it in view:
// the rows in view and `margin` rows on either side. A position past the end (the list shrank)
// still draws the last rows.
export function windowRange(tops, top, height, margin) {
  const count = tops.length - 1;
  if (count <= 0) return { first: 0, last: 0 };
  const bottom = Math.max(0, top) + Math.max(1, height);
  const end = Math.min(count, rowAt(tops, bottom - 1) + 1);
  const start = Math.min(rowAt(tops, Math.max(0, top)), Math.max(0, end - 1));
  return { first: Math.max(0, start - margin), last: Math.min(count, end + margin) };
}

// Whether the drawn rows still cover the view with half the margin on each side that has rows.
export function windowHolds(drawn, tops, top, height, margin) {
  const need = windowRange(tops, top, height, Math.floor(margin / 2));
  return drawn.first <= need.first && drawn.last >= need.last;
}

// The rows to draw, ascending: the window, and the row holding the focus when it lies outside.
export function wantedRows(first, last, focused) {
  const rows = [];
  if (focused >= 0 && focused < first) rows.push(focused);
  for (let i = first; i < last; i += 1) rows.push(i);
  if (focused >= last) rows.push(focused);
  return rows;
}

// How many spacer rows stand between and around the drawn rows `wanted` (ascending) of a list of
// `count`: one before each run of drawn rows that does not start where the last ended, and one
// below the last drawn row when rows follow it.
export function spacerCount(wanted, count) {
  let spacers = 0;
  let below = 0;
  for (const index of wanted) {
    if (index > below) spacers += 1;
    below = index + 1;
  }
  return below < count ? spacers + 1 : spacers;
}

// Each drawn row carries its number in the whole table (the head row is 1), so assistive technology
// and a reader of the page can place it.
export function numberedRow(markup, index) {
  return `<tr aria-rowindex="${index + 2}"${markup.slice(3)}`;
}

export const tableWrap = (body) => body?.closest(".table-wrap") ?? null;

// What part of the body is in view. A hidden table has no height yet: a window's worth of rows
// stands in until it shows.
export function bodyView(body) {
  const wrap = tableWrap(body);
  const headHeight = body?.closest("table")?.tHead?.getBoundingClientRect().height ?? 0;
  return {
    top: wrap ? wrap.scrollTop : 0,
    height: wrap && wrap.clientHeight > 0 ? Math.max(1, wrap.clientHeight - headHeight) : globalThis.innerHeight ?? 800,
  };
}

// `span` is the table's column count; `estimates` the height of each kind of row until one is
// measured (`measure`: the first drawn row of a kind gives its height); `decorate(row, index)`
// puts the user's state on a drawn row.
export function createRowWindow({ spacerClass, span, margin, estimates, measure = true, decorate = () => {} }) {
  const doc = () => globalThis.document;
  const w = {
    rows: { count: 0, kind: () => "line", make: () => "", key: () => null },
    markup: [],
    tops: new Float64Array(1),
    heights: { ...estimates },
    measured: new Set(),
    first: 0,
    last: 0,
    drawn: [], // { index, markup, el } in the body's order
    spacers: [],
    body: null,
  };

  const markupOf = (i) => (w.markup[i] ??= w.rows.make(i));

  function fragmentOf(html) {
    const template = doc().createElement("template");
    template.innerHTML = html;
    return template.content;
  }

  // Its height is set with the others once the rows are placed.
  function spacer() {
    const row = doc().createElement("tr");
    row.className = spacerClass;
    row.setAttribute("aria-hidden", "true");
    const cell = doc().createElement("td");
    cell.colSpan = span;
    row.append(cell);
    w.spacers.push(row);
    return row;
  }

  // Whether the body still holds what this window drew: another view may have drawn into it since.
  function owns(body) {
    if (w.body !== body || w.drawn.length === 0) return false;
    if (body.childElementCount !== w.drawn.length + w.spacers.length) return false;
    return w.drawn.every((entry) => entry.el.parentNode === body);
  }

  // The row that holds the focus now, in the rows being drawn (-1: none). A row is found by its key
  // when the rows have keys, so a row that moved (rows came in above it) keeps the focus too.
  function focusedRow(old) {
    const active = doc().activeElement;
    if (!active) return -1;
    const entry = old.find((e) => e.el.contains(active));
    if (!entry) return -1;
    const key = entry.key;
    if (key == null) return entry.index < w.rows.count ? entry.index : -1;
    for (let i = 0; i < w.rows.count; i += 1) if (w.rows.key(i) === key) return i;
    return -1;
  }

  // Rows [first, last), and the focused row, into the body. Rows already drawn with the same markup
  // stay where they are (a row under the pointer or holding the focus is not swapped); only the rows
  // coming in are made and laid out.
  function draw(body, first, last, allNew) {
    const mine = !allNew && owns(body);
    const old = mine ? w.drawn : [];
    const focused = mine ? focusedRow(old) : -1;
    const active = doc().activeElement;
    const wanted = wantedRows(first, last, focused);
    // The same rows keep their places only when the spacers around them are those the list needs:
    // a list that grew or shrank to end at the last drawn row needs a bottom spacer added or gone.
    const same =
      mine &&
      wanted.length === old.length &&
      w.spacers.length === spacerCount(wanted, w.rows.count) &&
      wanted.every((index, k) => old[k].index === index && old[k].markup === markupOf(index));
    if (!same) place(body, old, wanted, mine);
    w.first = first;
    w.last = last;
    w.body = body;
    setSpacerHeights();
    for (const entry of w.drawn) decorate(entry.el, entry.index);
    // A focused row whose markup changed was drawn anew: the focus goes to its new row.
    if (focused >= 0 && active && !body.contains(active)) {
      const row = w.drawn.find((entry) => entry.index === focused)?.el;
      row?.querySelector(active.tagName)?.focus({ preventScroll: true });
    }
  }

  function place(body, old, wanted, mine) {
    const byMarkup = new Map();
    old.forEach((entry, position) => {
      if (!byMarkup.has(entry.markup)) byMarkup.set(entry.markup, { entry, position });
    });
    const kept = new Set();
    let lastKept = -1;
    const next = wanted.map((index) => {
      const markup = markupOf(index);
      const found = byMarkup.get(markup);
      // Kept rows stay in their order: a row is never moved, as a move would take its focus.
      if (found && found.position > lastKept) {
        byMarkup.delete(markup);
        kept.add(found.entry);
        lastKept = found.position;
        if (found.entry.index !== index) found.entry.el.setAttribute("aria-rowindex", String(index + 2));
        return { index, markup, key: w.rows.key(index), el: found.entry.el };
      }
      return { index, markup, key: w.rows.key(index), el: null };
    });
    if (mine) {
      for (const entry of old) if (!kept.has(entry)) entry.el.remove();
      for (const row of w.spacers) row.remove();
    } else {
      body.replaceChildren();
    }
    w.spacers = [];
    // New rows and spacers go in as runs, each before the next kept row.
    let run = doc().createDocumentFragment();
    let html = "";
    const fresh = [];
    const flush = () => {
      if (html === "") return;
      const rows = fragmentOf(html);
      fresh.push(...rows.children);
      run.append(rows);
      html = "";
    };
    let below = 0; // the first row after those placed so far
    for (const entry of next) {
      if (entry.index > below) {
        flush();
        run.append(spacer());
      }
      if (entry.el) {
        flush();
        body.insertBefore(run, entry.el);
        run = doc().createDocumentFragment();
      } else {
        html += numberedRow(entry.markup, entry.index);
      }
      below = entry.index + 1;
    }
    flush();
    if (below < w.rows.count) run.append(spacer());
    body.append(run);
    let k = 0;
    for (const entry of next) if (!entry.el) entry.el = fresh[k++];
    w.drawn = next;
  }

  // Spacers stand for the rows between the drawn ones; a spacer whose rows are gone is emptied.
  function setSpacerHeights() {
    let s = 0;
    let below = 0;
    const set = (height) => {
      const cell = w.spacers[s++]?.firstElementChild;
      if (cell && cell.style.height !== `${height}px`) cell.style.height = `${height}px`;
    };
    for (const entry of w.drawn) {
      if (entry.index > below) set(w.tops[entry.index] - w.tops[below]);
      below = entry.index + 1;
    }
    if (below < w.rows.count) set(w.tops[w.rows.count] - w.tops[below]);
  }

  // The first row drawn of each kind places the rest of that kind. Reports whether a height changed.
  function measureKinds() {
    let moved = false;
    for (const entry of w.drawn) {
      const kind = w.rows.kind(entry.index);
      if (w.measured.has(kind)) continue;
      const height = entry.el.getBoundingClientRect().height;
      if (!(height > 0)) continue;
      w.measured.add(kind);
      if (Math.abs(height - w.heights[kind]) > 0.5) {
        w.heights[kind] = height;
        moved = true;
      }
    }
    return moved;
  }

  return {
    // New rows: { count, kind(i), make(i) -> "<tr...>" markup, key(i) -> a value that names the row
    // across draws, or null }. `fromTop` opens them at their first row (the rows are all new);
    // `view` is read before anything on the page changed, so drawing does not lay the page out twice.
    show(body, rows, { fromTop = false, view = bodyView(body) } = {}) {
      w.rows = { key: () => null, ...rows };
      w.markup = new Array(rows.count);
      body.closest("table")?.setAttribute("aria-rowcount", String(rows.count + 1));
      w.tops = rowTops(rows.count, w.rows.kind, w.heights);
      const wrap = tableWrap(body);
      if (fromTop && wrap) wrap.scrollTop = 0;
      const { first, last } = windowRange(w.tops, fromTop ? 0 : view.top, view.height, margin);
      draw(body, first, last, fromTop);
      if (measure && measureKinds()) {
        w.tops = rowTops(rows.count, w.rows.kind, w.heights);
        setSpacerHeights();
      }
    },
    // The view scrolled or changed size: a new window once the drawn one runs short of margin.
    follow(body) {
      if (!owns(body)) return;
      const { top, height } = bodyView(body);
      if (windowHolds(w, w.tops, top, height, margin)) return;
      const { first, last } = windowRange(w.tops, top, height, margin);
      draw(body, first, last, false);
    },
    // A Tab from a focused row outside the window first brings that row into view, so the focus goes
    // on to its neighbour, not to whatever row happens to be drawn next.
    revealFocused(body) {
      if (!owns(body)) return;
      const active = doc().activeElement;
      const entry = w.drawn.find((e) => e.el.contains(active));
      if (!entry || (entry.index >= w.first && entry.index < w.last)) return;
      const wrap = tableWrap(body);
      if (!wrap) return;
      const { height } = bodyView(body);
      wrap.scrollTop = Math.max(0, w.tops[entry.index] - height / 2);
      const { first, last } = windowRange(w.tops, wrap.scrollTop, height, margin);
      draw(body, first, last, false);
    },
    owns,
    setHeight(kind, height) {
      w.heights[kind] = height;
      w.measured.add(kind);
    },
    forget() {
      w.rows = { count: 0, kind: () => "line", make: () => "", key: () => null };
      w.markup = [];
      w.drawn = [];
      w.spacers = [];
      w.body = null;
      w.first = 0;
      w.last = 0;
      w.tops = new Float64Array(1);
    },
  };
}
