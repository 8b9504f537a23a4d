#include "scanner/publication.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "records/thread_shares.h"
#include "scanner/cluster_claims.h"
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

std::vector<RecoverableFile> RowStore::take(const std::vector<const RecoverableFile*>& order) {
    std::lock_guard lock(m_mutex);
    if (m_blocks.empty()) return {};
    // The rows are put in order inside the biggest block's own array, so the list needs no second
    // array of rows: target i takes its row from slot src[i] of that array, or from another block.
    auto biggest = std::max_element(m_blocks.begin(), m_blocks.end(),
                                    [](const Block& a, const Block& b) { return a.rows.size() < b.rows.size(); });
    std::vector<RecoverableFile> rows = std::move(biggest->rows);
    const size_t n = order.size();
    const RecoverableFile* const first = rows.data();
    const RecoverableFile* const last = first + rows.size();
    constexpr size_t kOther = SIZE_MAX;
    std::vector<size_t> src(n, kOther);
    std::vector<char> needed(rows.size(), 0);  // a target still has to take this slot's row
    for (size_t i = 0; i < n; ++i) {
        if (order[i] >= first && order[i] < last) {
            src[i] = static_cast<size_t>(order[i] - first);
            needed[src[i]] = 1;
        }
    }
    if (rows.size() < n) rows.resize(n);
    // The store's own blocks hold their rows as non-const values, so moving out of them is sound.
    const auto other = [&](size_t i) -> RecoverableFile& { return *const_cast<RecoverableFile*>(order[i]); };
    std::vector<char> done(n, 0);
    // Fills target i and then the slot its row came from, while that slot is a target too.
    const auto pull_chain = [&](size_t i) {
        while (true) {
            done[i] = 1;
            if (src[i] == kOther) {
                rows[i] = std::move(other(i));
                return;
            }
            const size_t from = src[i];
            needed[from] = 0;
            rows[i] = std::move(rows[from]);
            if (from >= n || done[from]) return;
            i = from;
        }
    };
    // Chains start at targets whose own row nobody takes; what is left are cycles.
    for (size_t i = 0; i < n; ++i)
        if (!done[i] && (i >= needed.size() || !needed[i])) pull_chain(i);
    for (size_t i = 0; i < n; ++i) {
        if (done[i]) continue;
        RecoverableFile held = std::move(rows[i]);
        // Walk the cycle from i; the target whose source is i gets the held row.
        size_t at = i;
        while (true) {
            done[at] = 1;
            const size_t from = src[at];
            needed[from] = 0;
            if (from == i) {
                rows[at] = std::move(held);
                break;
            }
            rows[at] = std::move(rows[from]);
            at = from;
        }
    }
    rows.resize(n);
    return rows;
}

bool RowStore::holds_lent_rows() const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_blocks.begin(), m_blocks.end(),
                       [](const Block& b) { return b.lender != nullptr || !b.order.empty(); });
}

namespace {

// True once `store` has no other owner than the caller, waiting up to `wait` for the others to go.
bool sole_owner(const std::shared_ptr<RowStore>& store, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (store.use_count() != 1) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The last reader let go with a release; its reads of the rows come before our moves.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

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

namespace {
ScanReport report_without_rows(const ReportHeader& header, std::vector<std::string> warnings,
                               std::optional<int64_t> completed_ms) {
    ScanReport r;
    r.id = header.id;
    r.volume = header.volume;
    r.options = header.options;
    r.started_ms = header.started_ms;
    r.completed_ms = completed_ms;
    r.boot_sector = header.boot_sector;
    r.warnings = std::move(warnings);
    return r;
}
}  // namespace

ScanReport build_finalized_report(const ReportHeader& header, const std::vector<const RecoverableFile*>& rows,
                                  std::vector<std::string> warnings, std::optional<int64_t> completed_ms) {
    ScanReport r = report_without_rows(header, std::move(warnings), completed_ms);
    // Finalised on pointers and copied once in the final order, so the copy is the only second
    // list of rows.
    const std::vector<const RecoverableFile*> order = finalized_order(rows);
    r.results.reserve(order.size());
    for (const RecoverableFile* row : order) r.results.push_back(*row);
    return r;
}

ScanRows::ScanRows(std::shared_ptr<const ReportHeader> header)
    : m_header(std::move(header)), m_committed(std::make_shared<RowStore>()), m_pass(std::make_shared<RowStore>()) {}

namespace {
// Lists below twice this many rows are counted on the calling thread.
constexpr size_t kRowsPerShare = 32768;

std::vector<const RecoverableFile*> pointers_to(const std::vector<RecoverableFile>& rows) {
    std::vector<const RecoverableFile*> out;
    out.reserve(rows.size());
    for (const RecoverableFile& row : rows) out.push_back(&row);
    return out;
}
}  // namespace

std::vector<char> ScanRows::count_keys(std::span<const RecoverableFile* const> stored_rows, DuplicateKeyCount& keys,
                                       const DuplicateKeyCount* exclude, bool all_kept) {
    // The classification and the hashes of a big list are worked out on a few threads; only the
    // table is filled on this one.
    std::vector<uint64_t> hashes(stored_rows.size(), 0);
    std::vector<char> kept(stored_rows.size(), 0);
    in_shares(stored_rows.size(), kRowsPerShare, [&](size_t i) {
        kept[i] = all_kept || classify_path(*stored_rows[i]) ? 1 : 0;
        if (kept[i]) hashes[i] = duplicate_key_hash(*stored_rows[i]);
    });
    keys.reserve(keys.size() + stored_rows.size());
    for (size_t i = 0; i < stored_rows.size(); ++i) {
        if (!kept[i] || (exclude && exclude->contains(*stored_rows[i], hashes[i]))) continue;
        keys.insert(*stored_rows[i], hashes[i]);
    }
    return kept;
}

void ScanRows::commit(std::vector<RecoverableFile> rows, bool all_kept) {
    if (rows.empty()) return;
    const std::vector<const RecoverableFile*> stored = pointers_to(m_committed->append(std::move(rows)));
    const std::vector<char> kept = count_keys(stored, m_committed_keys, nullptr, all_kept);
    m_committed_kept.insert(m_committed_kept.end(), kept.begin(), kept.end());
    for (const RecoverableFile* row : stored)
        if (row->source == DiscoverySource::NtfsMftSlack) m_slack_candidates.push_back(row);
}

void ScanRows::add_pass_rows(std::vector<RecoverableFile> rows) {
    if (rows.empty()) return;
    count_keys(pointers_to(m_pass->append(std::move(rows))), m_pass_keys, &m_committed_keys);
}

void ScanRows::add_pass_rows(RowBatch batch) {
    if (batch.empty()) return;
    count_keys(m_pass->append(std::move(batch)), m_pass_keys, &m_committed_keys);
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

std::vector<const RecoverableFile*> ScanRows::kept_committed_rows() const {
    std::vector<const RecoverableFile*> rows = committed_rows();
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i < m_committed_kept.size() && m_committed_kept[i]) rows[kept++] = rows[i];
    rows.resize(kept);
    return rows;
}

size_t ScanRows::publish(ReportSink& sink, const std::vector<std::string>& warnings) const {
    sink.publish(std::make_shared<LazyPartialReport>(m_header, m_committed, m_committed->size(), m_pass,
                                                     m_pass->size(), warnings));
    return finalized_count();
}

ScanReport ScanRows::final_report(std::vector<std::string> warnings, int64_t completed_ms,
                                  const std::function<std::chrono::milliseconds()>& before_taking) {
    // The key counts borrow the rows and are not needed any more: freed before the final list is built.
    m_committed_keys.clear();
    m_pass_keys.clear();
    std::vector<const RecoverableFile*>().swap(m_slack_candidates);
    m_pass = std::make_shared<RowStore>();
    const std::vector<const RecoverableFile*> order = finalized_order(committed_rows(), m_committed_kept);
    std::vector<char>().swap(m_committed_kept);
    ScanReport r = report_without_rows(*m_header, std::move(warnings), completed_ms);
    // Partial reports are read while the order is worked out; only taking the rows needs them gone.
    const std::chrono::milliseconds wait_for_readers = before_taking ? before_taking() : std::chrono::milliseconds(0);
    if (!m_committed->holds_lent_rows() && sole_owner(m_committed, wait_for_readers)) {
        r.results = m_committed->take(order);
    } else {
        r.results.reserve(order.size());
        for (const RecoverableFile* row : order) r.results.push_back(*row);
    }
    // What the report did not keep goes now, unless a partial report still shows it.
    m_committed = std::make_shared<RowStore>();
    // Judged on the whole list: a clash can be between rows of any two passes.
    if (mark_shared_clusters(r.results) > 0)
        std::stable_sort(r.results.begin(), r.results.end(), result_order_less);
    return r;
}

}  // namespace bcx
