#include "scanner/publication.h"

#include <algorithm>

#include "scanner/path_class.h"

namespace bcx {

const std::vector<RecoverableFile>& RowStore::append(std::vector<RecoverableFile> rows) {
    std::lock_guard lock(m_mutex);
    m_size += rows.size();
    m_blocks.push_back(Block{std::move(rows), {}, nullptr});
    return m_blocks.back().rows;
}

const std::vector<const RecoverableFile*>& RowStore::append(RowBatch batch) {
    Block block{std::move(batch.owned), {}, std::move(batch.lender)};
    block.order.reserve(batch.order.size());
    size_t next = 0;
    for (const RecoverableFile* row : batch.order) block.order.push_back(row ? row : &block.rows[next++]);
    std::lock_guard lock(m_mutex);
    m_size += block.order.size();
    m_blocks.push_back(std::move(block));
    return m_blocks.back().order;
}

size_t RowStore::size() const {
    std::lock_guard lock(m_mutex);
    return m_size;
}

void RowStore::append_pointers(size_t count, std::vector<const RecoverableFile*>& out) const {
    std::lock_guard lock(m_mutex);
    for (const Block& block : m_blocks) {
        if (!block.order.empty()) {
            const size_t n = std::min(count, block.order.size());
            out.insert(out.end(), block.order.begin(), block.order.begin() + static_cast<std::ptrdiff_t>(n));
            count -= n;
        } else {
            for (const RecoverableFile& row : block.rows) {
                if (count == 0) return;
                out.push_back(&row);
                --count;
            }
        }
        if (count == 0) return;
    }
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
            m_report = build_finalized_report(*m_header, *joined_rows(), m_warnings, std::nullopt);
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

ScanReport build_finalized_report(const ReportHeader& header, const std::vector<const RecoverableFile*>& rows,
                                  std::vector<std::string> warnings, std::optional<int64_t> completed_ms) {
    ScanReport r;
    r.id = header.id;
    r.volume = header.volume;
    r.options = header.options;
    r.started_ms = header.started_ms;
    r.completed_ms = completed_ms;
    r.boot_sector = header.boot_sector;
    // Finalised on pointers and copied once in the final order, so the copy is the only second
    // list of rows.
    const std::vector<const RecoverableFile*> order = finalized_order(rows);
    r.results.reserve(order.size());
    for (const RecoverableFile* row : order) r.results.push_back(*row);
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
    if (rows.empty()) return;
    for (const RecoverableFile& stored : m_committed->append(std::move(rows))) {
        count_key(stored, m_committed_keys, nullptr);
        if (stored.source == DiscoverySource::NtfsMftSlack) m_slack_candidates.push_back(&stored);
    }
}

void ScanRows::add_pass_rows(std::vector<RecoverableFile> rows) {
    if (rows.empty()) return;
    for (const RecoverableFile& stored : m_pass->append(std::move(rows)))
        count_key(stored, m_pass_keys, &m_committed_keys);
}

void ScanRows::add_pass_rows(RowBatch batch) {
    if (batch.empty()) return;
    for (const RecoverableFile* stored : m_pass->append(std::move(batch)))
        count_key(*stored, m_pass_keys, &m_committed_keys);
}

void ScanRows::end_pass() {
    // The keys borrow the old store's rows: drop them first. Published reports still hold the old
    // store; the next pass starts a new one.
    m_pass_keys.clear();
    m_pass = std::make_shared<RowStore>();
}

std::vector<const RecoverableFile*> ScanRows::committed_rows() const {
    std::vector<const RecoverableFile*> out;
    out.reserve(m_committed->size());
    m_committed->append_pointers(SIZE_MAX, out);
    return out;
}

size_t ScanRows::publish(ReportSink& sink, const std::vector<std::string>& warnings) const {
    sink.publish(std::make_shared<LazyPartialReport>(m_header, m_committed, m_committed->size(), m_pass,
                                                     m_pass->size(), warnings));
    return finalized_count();
}

ScanReport ScanRows::final_report(std::vector<std::string> warnings, int64_t completed_ms) const {
    return build_finalized_report(*m_header, committed_rows(), std::move(warnings), completed_ms);
}

}  // namespace bcx
