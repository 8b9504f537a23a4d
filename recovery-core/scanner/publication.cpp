#include "scanner/publication.h"

#include "scanner/path_class.h"

namespace bcx {

void RowStore::append(RecoverableFile row) {
    auto shared = std::make_shared<const RecoverableFile>(std::move(row));
    std::lock_guard lock(m_mutex);
    m_rows.push_back(std::move(shared));
}

size_t RowStore::size() const {
    std::lock_guard lock(m_mutex);
    return m_rows.size();
}

std::vector<SharedRow> RowStore::prefix(size_t count) const {
    std::lock_guard lock(m_mutex);
    count = std::min(count, m_rows.size());
    return std::vector<SharedRow>(m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(count));
}

void RowStore::append_pointers(size_t count, std::vector<const RecoverableFile*>& out) const {
    std::lock_guard lock(m_mutex);
    count = std::min(count, m_rows.size());
    for (size_t i = 0; i < count; ++i) out.push_back(m_rows[i].get());
}

namespace {

// A partial report that finalises its rows the first time it is read; paging reads its rows
// without that copy.
class LazyPartialReport final : public PublishedReport {
public:
    LazyPartialReport(std::shared_ptr<const ReportHeader> header, std::shared_ptr<const RowStore> committed,
                      size_t committed_count, std::shared_ptr<const RowStore> pass, size_t pass_count,
                      std::vector<std::string> warnings)
        : m_header(std::move(header)),
          m_committed(std::move(committed)),
          m_committed_count(committed_count),
          m_pass(std::move(pass)),
          m_pass_count(pass_count),
          m_warnings(std::move(warnings)) {}

    const ScanReport& report() const override {
        std::call_once(m_once, [this] {
            m_report = build_finalized_report(*m_header, m_committed->prefix(m_committed_count),
                                              m_pass ? m_pass->prefix(m_pass_count) : std::vector<SharedRow>{},
                                              m_warnings, std::nullopt);
        });
        return m_report;
    }

    std::optional<std::vector<const RecoverableFile*>> joined_rows() const override {
        std::vector<const RecoverableFile*> rows;
        rows.reserve(m_committed_count + m_pass_count);
        m_committed->append_pointers(m_committed_count, rows);
        if (m_pass) m_pass->append_pointers(m_pass_count, rows);
        return rows;
    }

private:
    std::shared_ptr<const ReportHeader> m_header;
    std::shared_ptr<const RowStore> m_committed;  // kept: paging points into their rows
    size_t m_committed_count;
    std::shared_ptr<const RowStore> m_pass;
    size_t m_pass_count;
    std::vector<std::string> m_warnings;
    mutable std::once_flag m_once;
    mutable ScanReport m_report;
};

}  // namespace

ScanReport build_finalized_report(const ReportHeader& header, const std::vector<SharedRow>& committed,
                                  const std::vector<SharedRow>& pass, std::vector<std::string> warnings,
                                  std::optional<int64_t> completed_ms) {
    ScanReport r;
    r.id = header.id;
    r.volume = header.volume;
    r.options = header.options;
    r.started_ms = header.started_ms;
    r.completed_ms = completed_ms;
    r.boot_sector = header.boot_sector;
    r.results.reserve(committed.size() + pass.size());
    for (const auto& row : committed) r.results.push_back(*row);
    for (const auto& row : pass) r.results.push_back(*row);
    finalize_results(r.results);
    r.warnings = std::move(warnings);
    return r;
}

ScanRows::ScanRows(std::shared_ptr<const ReportHeader> header)
    : m_header(std::move(header)), m_committed(std::make_shared<RowStore>()), m_pass(std::make_shared<RowStore>()) {}

void ScanRows::count_key(const RecoverableFile& stored_row, DuplicateKeyRefSet& keys,
                         const DuplicateKeyRefSet* exclude) {
    if (!classify_path(stored_row)) return;
    const DuplicateKeyRef key = duplicate_key_ref(stored_row);
    if (exclude && exclude->count(key)) return;
    keys.insert(key);
}

void ScanRows::commit(std::vector<RecoverableFile> rows) {
    for (RecoverableFile& row : rows) {
        m_committed->append(std::move(row));
        const RecoverableFile& stored = *m_committed->rows_from_writer().back();
        count_key(stored, m_committed_keys, nullptr);
        if (stored.source == DiscoverySource::NtfsMftSlack) m_slack_candidates.push_back(&stored);
    }
}

void ScanRows::add_pass_rows(std::vector<RecoverableFile> rows) {
    for (RecoverableFile& row : rows) {
        m_pass->append(std::move(row));
        count_key(*m_pass->rows_from_writer().back(), m_pass_keys, &m_committed_keys);
    }
}

void ScanRows::end_pass() {
    // The keys borrow the old store's rows: drop them first. Published reports still hold the old
    // store; the next pass starts a new one.
    m_pass_keys.clear();
    m_pass = std::make_shared<RowStore>();
}

std::vector<const RecoverableFile*> ScanRows::committed_rows() const {
    std::vector<const RecoverableFile*> out;
    out.reserve(m_committed->rows_from_writer().size());
    for (const auto& row : m_committed->rows_from_writer()) out.push_back(row.get());
    return out;
}

size_t ScanRows::publish(ReportSink& sink, const std::vector<std::string>& warnings) const {
    sink.publish(std::make_shared<LazyPartialReport>(m_header, m_committed, m_committed->size(), m_pass,
                                                     m_pass->size(), warnings));
    return finalized_count();
}

ScanReport ScanRows::final_report(std::vector<std::string> warnings, int64_t completed_ms) const {
    return build_finalized_report(*m_header, m_committed->prefix(SIZE_MAX), {}, std::move(warnings), completed_ms);
}

}  // namespace bcx
