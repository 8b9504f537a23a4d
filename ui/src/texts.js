// Every English text the page shows, keyed by purpose. Views take their words from here so a
// wording lives in one place; later areas add their own sections.

export const PRODUCT_NAME = "Brindlecrest";
export const COMPANY_NAME = "qorvi";

export const frame = {
  versionPrefix: "V",
  versionSuffix: " · Multi-file-system deleted file recovery",
  minimize: "Minimize",
  maximize: "Maximize",
  close: "Close",
  programStopped: "Brindlecrest has stopped. You can close this tab.",
  programStoppedTitle: "Brindlecrest has stopped",

  railHome: "Start Recovery",
  railRecovered: "Recovered Files",
  railSessions: "Scan History",
  railPhysicalDisk: "Physical Disk",
  railImage: "Disk Image",
  railHelp: "Help Center",
  helpGuide: "User Guide",
  helpTerms: "Terms of Service",
  helpPrivacy: "Privacy Policy",
  helpAbout: "About",
  safety: "Fully read-only — nothing is written to the source disk",

  stepperName: "Recovery flow",
  step1: "Select Location",
  step2: "Scan Files",
  step3: "Preview & Recover",
  backToHome: "Back to Disk List",
  rescan: "Rescan",
  rescanTitle: "Rescan the current volume (quick)",
  deepScan: "Full Scan",
  deepScanTitle: "More thorough, takes longer",

  heroTitle: "Deleted something? Stop saving new files there.",
  heroText:
    "Select the partition or device the files were lost from. A quick scan usually finishes in 1–3 minutes, and you can browse results as they come in.",
  typesTitle: "What kind of files do you want to recover?",
  typesHint: "Multiple selection, all by default",
  drivesTitle: "Where to look",
  drivesHint: "Single selection",
  refreshDevices: "Refresh Devices",
  scanSummaryEmpty: "Select a partition to scan",
  trimWarning:
    "TRIM is enabled on this SSD; deleted data has likely been zeroed, so the recovery success rate is low.",
  startScan: "Start Scan",

  percentZero: "0",
  percentSign: "%",
  phaseScanning: "Scanning",
  elapsedZero: "00:00",
  elapsed: "Elapsed",
  countZero: "0",
  filesFound: "Files Found",
  stopAndView: "Stop and View What's Found",
  justFound: "Just Found",
  tipBold: "Don't write new files to this partition while scanning.",
  tipRest: " New data can overwrite content that hasn't been recovered yet — save recovered files to a different disk too.",

  found: "Found",
  stopScan: "Stop Scan",
  resultViews: "Result views",
  scanResultsTab: "Scan Results",
  recoveredTab: "Recovered Files",
  resultGrouping: "Result grouping",
  byType: "By Type",
  byDirectory: "By Directory",
  queryPlaceholder: "Filter by name, path, or extension",
  qualityFilterTitle: "Filter by quality",
  sourceFilterTitle: "Filter by source",
  allSources: "All sources",
  sortByTitle: "Sort by",
  sortDirTitle: "Toggle ascending/descending",
  sortDirName: "Toggle sort direction",
  exportReport: "Export scan report",
  resultCountZero: "0 deleted candidates",
  resultPagination: "Result pagination",
  previousPage: "Previous page",
  pageRangeZero: "0-0",
  nextPage: "Next page",
  fileCategories: "File categories",
  resizeNav: "Resize directory pane",
  columnName: "Name",
  columnPath: "Path",
  columnSize: "Size",
  columnCreated: "Created",
  columnModified: "Modified",
  columnQuality: "Quality",
  columnSource: "Source",
  detailsTitle: "File Details and Preview",
  collapseDetails: "Collapse file details and preview",
  expandPreview: "Expand preview",
  previewLabel: "Preview",
  selectResult: "Select a result",
  selectedZero: "0 selected",
  recoverSelected: "Recover Selected Files",

  statusReady: "Ready",
  keyEsc: "ESC",
  keyHint: " Close dialog or menu",

  closeGlyph: "×",
  aboutTitle: "About Brindlecrest",
  aboutSubtitle: "Multi-file-system deleted file recovery tool",
  aboutVersionPrefix: "Version ",
  aboutWebsitePrefix: "Website: ",
  aboutOpenGuide: "Open User Guide",
  aboutTerms: "Terms of Service",
  aboutPrivacy: "Privacy Policy",
  diskTitle: "Scan Physical Disk / Lost Partitions",
  diskDesc:
    "Select a physical disk to list its partitions, including unmounted lost partitions. The list updates automatically when devices are plugged in or removed.",
  diskRefresh: "Refresh disk list",
  sessionTitle: "Scan History",
  sessionDesc: "Completed scans are saved automatically; you can reload them to browse or delete them.",
  sessionClearAll: "Clear All",

  scanInProgressNoHome: "A scan is in progress; can't return to the disk list",
};

// value: label, in the order the quality filter lists them (the first is selected).
export const qualityFilterOptions = [
  ["Recoverable", "Recoverable"],
  ["All", "All quality levels"],
  ["Excellent", "Excellent"],
  ["Partial", "Partial"],
  ["OverwrittenRisk", "Overwrite risk"],
  ["Unsupported", "Unsupported"],
];

export const sortOptions = [
  ["name", "By name"],
  ["path", "By path"],
  ["size", "By size"],
  ["created", "By created time"],
  ["modified", "By modified time"],
  ["quality", "By quality"],
  ["source", "By source"],
];

export const qualityLabels = {
  Excellent: "Excellent",
  Partial: "Partial",
  OverwrittenRisk: "Overwrite risk",
  Unsupported: "Unsupported",
};

export const nameClueOnly = "Name clue only";

export const sourceLabels = {
  Mft: "MFT",
  MftCarved: "Residual MFT",
  RecycleBin: "Recycle Bin",
  NtfsIndex: "NTFS Index",
  NtfsUsn: "USN Journal",
  NtfsMftSlack: "MFT Slack",
  NtfsLogFile: "$LogFile Journal",
  RecentShortcut: "Recent Shortcut",
  FatDirectory: "FAT Deleted Entry",
  ExFatDirectory: "exFAT Deleted Entry",
  ExtDirectory: "ext Deleted Entry",
  Signature: "File Signature",
  LiveCopy: "Live Copy",
  ShadowCopy: "Shadow Copy",
  AppArtifact: "System Copy/Thumbnail",
};

export const stateLabels = {
  Deleted: "Deleted",
  InUse: "In Use",
  Unknown: "Unknown",
};

export const none = "None";

// The sample back end of shell-less mode.
export const mock = {
  noMockFor: "No mock for",
  overwrittenNote: "Some clusters may have been reused",
  stepLabels: {
    VolumeInfo: "Reading volume info",
    Metadata: "Scanning file records",
    ResidualMft: "Scanning residual MFT",
    Signature: "Scanning file signatures",
  },
  scanStopped: "Scan stopped",
  scanningRecords: "Scanning file records",
  parsingEntries: "Parsing deleted entries",
  scanComplete: "Scan complete",
  cameraCardReason:
    "Supports quick scanning of deleted directory entries; for fragmented files, pair with a signature scan",
  partitionTableReason: "Partition from the partition table (no drive letter); scanned read-only at the partition offset",
  sweepReason: "Not in the partition table; found via boot sector sweep and scanned read-only at the partition offset",
  imageReason: "The image has no partition table and is a single file system; scanned read-only",
  unmountedPartition: "Unmounted partition",
  lostPartition: "Lost partition",
  wholeVolumeImage: "Whole-volume image",
  diskImageFormat: "Disk image",
  previewPrefix: "Preview: ",
  previewLine1: "This is the content read from the start of the candidate file.",
  previewLine2: "A real scan reads only via resident data, raw offset, or data runs, read-only.",
};

// Drive selection: the drive grid, its statuses and the media labels.
export const drives = {
  loadingVolumes: "Loading volumes",
  detected: (n) => `Detected ${n} volume(s)`,
  detectedPruned: (n, m) => `Detected ${n} volume(s); removed ${m} partition(s) whose disk was disconnected`,
  removedFromList: (name) => `Removed from the list: ${name}`,
  prunedStatus: (m) => `Removed ${m} partition(s) whose disk was disconnected`,
  selectionLost: "The selected disk was removed; disk list refreshed",
  devicesChanged: "Disk devices changed; disk list refreshed",
  empty: "No volumes detected. Click refresh in the top-right corner to try again.",
  localDisk: "Local Disk",
  imageVolume: "Image Volume",
  unmountedPartition: "Unmounted Partition",
  tagSystem: "System Disk",
  tagImage: "Disk Image",
  tagLost: "Lost Partition",
  tagPartition: "Unmounted Partition",
  tagTrim: "TRIM",
  used: (used, total) => `Used ${used} / ${total}`,
  capacityUnknown: "Capacity unknown",
  removeFromList: "Remove from list",
  add: "Add",
  addTitle: "Add from a physical disk or a disk image file",
  ssd: "SSD",
  hdd: "HDD",
  unknownMedium: "Unknown medium",
  usbFlash: "USB flash drive",
  externalDrive: "External drive",
  memoryCard: "Memory card",
};

// The disk and image dialogs, the page's own dialogs and the path prompt.
export const disks = {
  scanRunning: "A scan is in progress; can't load new volumes",
  imageDialogTitle: "Select a disk image file",
  imageFilterName: "Disk image",
  openingVirtual: "Opening virtual disk image (dynamic VHD / VHDX is read by the program's own reader)",
  openingImage: "Opening disk image",
  openFailed: (error) => `Failed to open the disk image: ${error}`,
  openFailedTitle: "Couldn't Open the Disk Image",
  imageTitle: "Choose Partitions in the Disk Image",
  imageDesc:
    "The image is treated as a disk: mounted partitions select their drive letter directly; other partitions can be added to the scan list.",
  physicalTitle: "Scan Physical Disk / Lost Partitions",
  physicalDesc:
    "Select a physical disk to list its partitions, including unmounted lost partitions. The list updates automatically when devices are plugged in or removed.",
  howFile: "Read directly from the image file",
  howSystem: (id) => `Attached by the system as ${id}`,
  // Nothing is attached to the system: the program reads the image itself and lets it go again.
  howUs: "Opened read-only by the program's own reader; released when no longer used",
  readingImage: (name) => `Reading partitions in ${name}…`,
  enumerating: "Enumerating physical disks…",
  enumerateFailed: (error) => `Failed to enumerate physical disks: ${error}`,
  notifyUpdated: "Disk device plugged/unplugged; list updated",
  autoUpdated: "Disk devices changed; list updated",
  noDisks: "No physical disks detected (root privileges may be required).",
  diskIndex: (index) => `Disk ${index}`,
  diskRemoved: "The previously selected disk has been removed.",
  scanningPartitions: (id) => `Scanning partitions on ${id}…`,
  partitionsFailed: (error) => `Failed to read partitions: ${error}`,
  noImagePartitions:
    "No scannable partitions were found in the image (no partition table or file system recognized). Make sure the image is complete and not damaged.",
  noDiskPartitions: "No scannable partitions were found on this disk.",
  found: (n) =>
    `Found ${n} partition(s). Mounted partitions select their drive letter directly; others are added to the scan list:`,
  mounted: (key) => `Mounted — click to select ${key}`,
  lostRisk: "Lost partition, higher risk",
  wholeVolume: "Whole-volume image (no partition table)",
  wholeDisk: "Whole disk (no partition table)",
  unmounted: "Unmounted (no drive letter)",
  unrecognizedFs: "Unrecognized file system",
  lostAdded: "Lost partition added — select it, then click Start Scan",
  imageAdded: "Partition from the image added — select it, then click Start Scan",
  partitionAdded: "Unmounted partition added — select it, then click Start Scan",
  wholeDiskAdded: "Whole-disk volume added — select it, then click Start Scan",
  notFound: (key) => `${key} was not found in the disk list; refresh devices and try again`,
  selected: (key) => `Selected ${key} — click Start Scan`,
  noFileSystem: "Contains no file system; nothing to scan",
  dynamicMember: "Member of a dynamic disk volume; scanning by partition isn't supported yet",
  storageSpacesMember: "Member of a Storage Spaces pool; not supported yet",
  raidMember: "Volume manager / RAID member partition; not supported yet",
  appleFs: "Apple file systems aren't supported yet",
  fsUnsupported: (fs) => `The ${fs} file system isn't supported yet`,
  unrecognizedUnscannable: "Unrecognized file system; can't be scanned yet",
  ok: "OK",
  cancel: "Cancel",
  promptFile: "Type the full path of the file.",
  promptFolder: "Type the full path of the folder.",
  promptSave: "Type the full path of the file to write. You are asked before an existing file is replaced.",
  promptAbsolute: "Enter a full path that starts with /",
  replaceImageInUse: (path) => `The report cannot replace a disk image in use: ${path}`,
  replaceExisting: (name) => `A file named “${name}” already exists. Do you want to replace it?`,
  replace: "Replace",
};

export const partitionKindLabels = {
  EfiSystem: "EFI System Partition",
  MicrosoftReserved: "Microsoft Reserved Partition (MSR)",
  WindowsRecovery: "Windows Recovery Partition",
  LdmMetadata: "Dynamic Disk Metadata Partition",
  LdmData: "Dynamic Disk Data Partition",
  StorageSpaces: "Storage Spaces Partition",
  LinuxSwap: "Linux Swap Partition",
  LinuxLvm: "Linux LVM Partition",
  LinuxRaid: "Linux RAID Partition",
  BiosBoot: "BIOS Boot Partition",
  AppleHfs: "Apple HFS+ Partition",
  AppleApfs: "Apple APFS Partition",
};

export const partitionStyleLabels = {
  Mbr: "MBR",
  Gpt: "GPT",
  Raw: "Uninitialized",
  DynamicMbr: "Dynamic (MBR)",
  DynamicGpt: "Dynamic (GPT)",
};

// Scan history and report export.
export const sessions = {
  loading: "Loading scan history…",
  listFailed: (error) => `Failed to load scan history: ${error}`,
  empty: "No scan history yet. Completed scans are saved automatically.",
  titleSeparator: " · ",
  candidates: " candidates · ",
  loadButton: "Load & Browse",
  deleteButton: "Delete",
  scanRunning: "A scan is in progress; can't load scan history",
  loadingStatus: "Loading scan history",
  loadedProgress: "Scan history loaded",
  loaded: "Scan history loaded (snapshot-based candidates may not support preview/recovery)",
  loadFailed: (error) => `Failed to load scan history: ${error}`,
  deleteFailed: (error) => `Failed to delete scan history: ${error}`,
  clearTitle: "Clear All Scan History",
  clearMessage: (n) => `Clear all ${n} scan history session(s)? This can't be undone.`,
  clearConfirm: "Clear All",
  clearFailed: (error) => `Failed to clear scan history: ${error}`,
  exportNoScan: "Complete a scan before exporting a report",
  exportTitle: "Export scan report",
  exportDefaultName: "brindlecrest-report.json",
  exportJsonFilter: "JSON report",
  exportCsvFilter: "CSV report",
  exportSamplePath: "E:\\Recovered\\report.json",
  exporting: "Exporting report",
  exported: (path) => `Report exported: ${path}`,
  exportFailed: (error) => `Failed to export report: ${error}`,
};

// Help menu, about dialog, outside pages and the maker's web service.
export const help = {
  supportTitle: "WeCom Customer Support",
  supportQrAlt: "WeCom customer support QR code",
  supportQrMissing: "WeCom QR code has not been configured yet",
  guideFailed: (error) => `Failed to open the user guide: ${error}`,
  pageFailed: (page, error) => `Failed to open ${page}: ${error}`,
  termsPage: "the Terms of Service",
  privacyPage: "the Privacy Policy",
  httpStatus: (status) => `HTTP ${status}`,
  urlRefused: (reason) => `Unable to open URL: ${reason}`,
  urlNotAllowed: "Opening this URL is not allowed",
  unknownPlatform: "unknown",
};

// The details pane and its preview.
export const preview = {
  rowPath: "Path",
  rowSize: "Size",
  rowStatus: "Status",
  rowContentType: "Content Type",
  rowSource: "Source",
  rowRecord: "Record #",
  rowCreated: "Created",
  rowModified: "Modified",
  rowDataRuns: "Data Runs",
  rowRawOffset: "Raw Offset",
  unrecognized: "Unrecognized",
  noWarnings: "No warnings",
  contentPreview: "Content Preview",
  loading: "Loading preview",
  selectResult: "Select a result",
  switchBack: "Switch back to Scan Results to see the preview",
  slackClueOnly:
    "Found the original file name or a directory clue, but couldn't locate a recoverable data stream. If the file was completely overwritten, try a file-signature scan; if the file still exists, Brindlecrest hides it since it only lists deleted candidates.",
  unavailable: "No preview content is available for this item",
  loadFailed: (error) => `Couldn't load preview: ${error}`,
  empty: "File content is empty",
  imageTruncated: "Image preview truncated — the file is large or the remaining data is unreadable",
  imageBroken:
    "Found an image file header, but the image data is incomplete or has been overwritten and can't be rendered",
  textTruncated: "\n\n... only the readable leading portion is shown",
  notText:
    "The data read doesn't look like text — the file may have been overwritten, or the record points to the wrong data region",
  notImage:
    "The data read isn't a valid image header — the file may have been overwritten, or the record points to the wrong data region",
  hexTruncated: "... preview truncated",
  expandDetails: "Expand file details and preview",
  collapseDetails: "Collapse file details and preview",
};

// The recovery flow and its log.
export const recovery = {
  selectFiles: "Select files to recover",
  chooseFolder: (names) => `Choose a folder to save the recovered files: ${names}`,
  cancelled: "Recovery cancelled",
  recovering: (n) => `Recovering ${n} file(s)`,
  recoveringCount: (i, n) => `Recovering ${i}/${n} files`,
  progress: (i, n, current, done, total) => `Recovering ${i}/${n}${current} · ${done} of ${total}`,
  progressCurrent: (name, bytes, size) => ` · ${name}（${bytes} / ${size}）`,
  dialogOne: (name) => `Choose a save folder for "${name}"`,
  dialogMany: (k) => `Choose a save folder for ${k} files`,
  dialogNone: "Choose a folder to save recovered files",
  noFiles: "No files selected",
  andMore: (n) => ` and more (${n} files total)`,
  recovered: (r) => `Recovered ${r} file(s)`,
  allFailed: (f, name, error) => `${f} failed: ${name}, ${error}`,
  someFailed: (r, f, name) => `Recovered ${r}, ${f} failed: ${name}`,
  pending: "Pending",
  failed: "Failed",
  summary: (n) => `Recovered ${n} file(s) — click to view "Recovered Files"`,
};

// The page's own context menu.
export const contextMenu = {
  recoverSelected: "Recover Selected Files",
  recoverSelectedCount: (n) => `Recover Selected Files (${n})`,
  addPartition: "Add a partition from a physical disk",
  addImage: "Add from a disk image file",
  scanPartition: "Scan This Partition",
  removeFromList: "Remove from list",
};

// The Recovered page.
export const recovered = {
  columnName: "File Name",
  columnOriginal: "Original Path",
  columnSavedTo: "Saved To",
  columnSize: "Size",
  columnQuality: "Quality",
  columnSha256: "SHA256",
  count: (n) => `${n} recovered files`,
  sessionRecords: "This session's records",
  filtered: (k) => `Filtered: ${k}`,
  noRecords: "No recovery records yet",
  noMatches: "No matching recovery records",
};

// The result table, its summary line, pager and selection.
export const results = {
  selectAll: "Select all / deselect all",
  resizeColumn: "Drag to resize column",
  directory: "Directory",
  directoryCount: (count) => `${count} deleted candidates`,
  loadingDirectory: "Loading directory...",
  noCandidates: "No deleted candidates yet. Only deleted files are shown; files that still exist are not listed.",
  noMatches: "No matching results on this page. Files that still exist won't appear in the delete-recovery list.",
  summaryAll: (total, first, last) => `${total} deleted candidates · showing ${first}-${last}`,
  summaryCategory: (label, total, first, last) => `${label}: ${total} · showing ${first}-${last}`,
  summaryDirectory: (directory, folders, total, files) => `${directory}: ${folders}${total} deleted candidates${files}`,
  summaryFolders: (k) => `${k} folder(s), `,
  summaryFiles: (first, last) => ` · files ${first}-${last}`,
  selected: (n) => `${n} selected`,
  pageRange: (first, last, total) => `${first}-${last} / ${total}`,
  allCategory: "All",
  loadFailed: (error) => `Failed to load results: ${error}`,
};

// The home view's type cards.
export const typeCards = {
  all: ["All Files", "Any format"],
  image: ["Photo", "JPG PNG RAW"],
  video: ["Video", "MP4 MOV AVI"],
  document: ["Document", "Word, PDF, spreadsheets"],
  audio: ["Audio", "MP3 WAV FLAC"],
  archive: ["Archive", "ZIP RAR 7Z"],
  allTypes: "All Types",
};

// Scan control and progress: refusals, statuses, the radar, the step list and the summary.
export const scan = {
  selectPartitionFirst: "Select a disk partition first",
  readOnlyUnsupported: "This partition doesn't support read-only scanning yet",
  alreadyRunning: "A scan is already running in the background",
  systemDiskTitle: "Scan System Disk",
  systemDiskMessage: (name) =>
    `Scan system disk ${name}? System disks have more files, so scanning may take longer. The scan escalates step by step and can be stopped anytime.`,
  startScan: "Start Scan",
  scanning: "Scanning",
  selectSupportedFirst: "Select a supported volume first",
  enableOneMode: "Enable at least one scan mode",
  startingFull: "Starting full scan",
  startingBackground: "Starting background scan",
  fullStarted: "Full scan started",
  quickStarted: "Background quick scan started",
  noQuickResult: "There's no quick-scan result to continue from",
  deepTitle: "Start Full Scan",
  deepMessage:
    "A full scan checks residual MFT records and file signatures across the whole unallocated space — it takes longer. Continue?",
  deepConfirm: "Start Full Scan",
  stopping: "Stopping scan...",
  noCandidates:
    "No deleted candidates found. Only deleted files are shown; files that still exist are not listed. If you're sure the files were fully deleted, you can continue with a full scan.",
  autoDeep: "Quick scan found no deleted candidates; automatically continuing with a full scan…",
  complete: (total, suffix) => `Scan complete: found ${total} deleted candidate(s)${suffix}`,
  searchMatches: (matching) => `; the search matches ${matching}`,
  completeMessage: "Scan complete",
  stopped: "Scan stopped",
  failed: "Scan failed",
  failedWith: (message) => `Scan failed: ${message}`,
  progress: (message, found) => `${message}, found ${found} candidate(s)`,
  liveCount: (found) => `Found ${found}`,
  metaSeparator: " · ",
  valueSeparator: " / ",
  summaryEmpty: "Select a partition to scan",
  summarySelected: "Selected: ",
  stageLabels: {
    Idle: "Waiting to scan",
    ReadingBootSector: "Reading volume info",
    ReadingMft: "Scanning MFT",
    ParsingRecords: "Parsing file records",
    SignatureScan: "Signature scan",
    Completed: "Scan complete",
    Cancelled: "Scan stopped",
    Failed: "Scan failed",
  },
  stepStatusLabels: {
    Pending: "Pending",
    Running: "Running",
    Completed: "Completed",
    Skipped: "Skipped",
    Cancelled: "Cancelled",
    Failed: "Failed",
  },
};

// Result filters, categories and the directory tree.
export const filters = {
  pathLost: "Path Lost",
  localVolume: "Local Volume",
  rootLabel: (label, drive) => `${label}（${drive}）`,
  allSources: "All sources",
  ascendingTitle: "Currently ascending; click to sort descending",
  descendingTitle: "Currently descending; click to sort ascending",
  ascendingName: "Ascending",
  descendingName: "Descending",
};
