// Synthetic scan results and a scripted list_scan_results_page over them, for the result table's
// browser tests and its benchmark. It answers as the back end does: InUse rows dropped, the
// filter's query, quality, source, category and directory, category and directory counts taken
// before the category and directory keys, sorting with path as the tie-break, the offset limited
// to the last row and rounded down to the limit.

const EXTENSIONS = [
  ["jpg", "Image"], ["png", "Image"], ["pdf", "Document"], ["docx", "Document"], ["txt", null], ["mp4", "Video"],
  ["mp3", "Audio"], ["zip", "Archive"], ["xlsx", "Spreadsheet"], ["pptx", "Presentation"], ["js", "Code"],
  ["exe", "Executable"], ["dat", null], ["bin", null],
];
const QUALITIES = ["Excellent", "Partial", "OverwrittenRisk", "Unsupported"];
const SOURCES = ["Mft", "NtfsIndex", "FatDirectory", "Signature", "RecycleBin"];
const CATEGORIES = ["Directory", "Image", "Video", "Audio", "Document", "Spreadsheet", "Presentation", "Archive", "Code", "Executable", "Other"];

export function syntheticResult(i, folders = 20) {
  const [ext, kind] = EXTENSIONS[i % EXTENSIONS.length];
  const folder = `\\Data\\Folder ${String(i % folders).padStart(4, "0")}`;
  const name = `file-${String(i).padStart(7, "0")}.${ext}`;
  return {
    id: `mft-${i}`,
    name,
    path: `${folder}\\${name}`,
    extension: ext,
    content_kind: kind,
    size: ((i * 7919) % 100000) + 1,
    state: "Deleted",
    quality: QUALITIES[i % 7 === 3 ? 3 : i % 3],
    source: SOURCES[i % SOURCES.length],
    record_number: i,
    parent_record: 5,
    created_ms: 1700000000000 + i * 1000,
    modified_ms: 1700000000000 + ((i * 104729) % 1000000) * 1000,
    accessed_ms: null,
    data_runs: [],
    resident_data: null,
    raw_offset: null,
    raw_length: null,
    compression_unit: null,
    notes: [],
  };
}

export function syntheticResults(count, folders = 20) {
  const rows = [];
  for (let i = 0; i < count; i += 1) rows.push(syntheticResult(i, folders));
  return rows;
}

const EXT_CATEGORY = new Map(EXTENSIONS.map(([ext, kind]) => [ext, kind]));

export function rowCategory(row) {
  if (/^(fat|exfat|ext)-dir-/.test(row.id)) return "Directory";
  if (row.content_kind) return row.content_kind;
  return EXT_CATEGORY.get(row.extension) ?? "Other";
}

export function directoryKey(path) {
  let p = String(path).replace(/\//g, "\\").replace(/\\+$/, "");
  const last = p.lastIndexOf("\\");
  if (last <= 0) return /^[A-Za-z]:$/.test(p) ? `${p}\\` : "\\";
  return p.slice(0, last);
}

const QUALITY_ORDER = { Excellent: 0, Partial: 1, OverwrittenRisk: 2, Unsupported: 3 };
const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const SORTS = {
  name: (a, b) => byText(a.name.toLowerCase(), b.name.toLowerCase()),
  path: (a, b) => byText(a.path, b.path),
  size: (a, b) => a.size - b.size,
  created: (a, b) => (a.created_ms ?? -1) - (b.created_ms ?? -1),
  modified: (a, b) => (a.modified_ms ?? -1) - (b.modified_ms ?? -1),
  quality: (a, b) => QUALITY_ORDER[a.quality] - QUALITY_ORDER[b.quality],
  source: (a, b) => byText(a.source, b.source),
};

// The answer to one request over `rows`; `cache` (a Map) keeps sorted orders between requests.
export function answerResultsPage(rows, args, cache = new Map()) {
  const filter = args.filter ?? {};
  const sortBy = Object.hasOwn(SORTS, filter.sort_by) ? filter.sort_by : "name";
  const desc = String(filter.sort_dir ?? "").toLowerCase() === "desc";
  let sorted = cache.get(sortBy);
  if (!sorted) {
    const compare = SORTS[sortBy];
    sorted = rows.filter((r) => r.state !== "InUse").sort((a, b) => compare(a, b) || byText(a.path, b.path));
    cache.set(sortBy, sorted);
  }
  const query = filter.query ? String(filter.query).toLowerCase() : null;
  const base = sorted.filter((r) => {
    if (filter.quality === "Recoverable" && (r.quality === "Unsupported" || !(r.size > 0))) return false;
    if (filter.quality && filter.quality !== "Recoverable" && r.quality !== filter.quality) return false;
    if (filter.source && r.source !== filter.source) return false;
    if (query && ![r.name.toLowerCase(), r.path.toLowerCase(), r.extension ?? "", (r.content_kind ?? "").toLowerCase()].some((t) => t.includes(query))) return false;
    return true;
  });
  const categoryCounts = Object.fromEntries(["All", ...CATEGORIES].map((c) => [c, 0]));
  categoryCounts.All = base.length;
  const directories = new Map();
  for (const r of base) {
    categoryCounts[rowCategory(r)] += 1;
    const key = directoryKey(r.path);
    directories.set(key, (directories.get(key) ?? 0) + 1);
  }
  let kept = base;
  if (filter.category) kept = kept.filter((r) => rowCategory(r) === filter.category);
  if (filter.directory) {
    const wanted = filter.directory === "\\" ? "\\" : String(filter.directory).replace(/\\+$/, "");
    kept = kept.filter((r) => directoryKey(r.path) === wanted);
  }
  if (desc) kept = [...kept].reverse();
  const limit = Math.min(1200, Math.max(100, args.limit ?? 800));
  let offset = Math.min(args.offset ?? 0, Math.max(0, kept.length - 1));
  offset = kept.length === 0 ? 0 : Math.floor(offset / limit) * limit;
  return {
    total: kept.length,
    offset,
    limit,
    category_counts: categoryCounts,
    directory_counts: [...directories]
      .sort(([a], [b]) => byText(a, b))
      .map(([path, count]) => ({ path, count })),
    results: kept.slice(offset, offset + limit),
  };
}
