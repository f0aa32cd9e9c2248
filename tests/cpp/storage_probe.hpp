// A storage node for tests that counts what happens to it.
//
// It answers reads like a computed node: a buffer from the context's pool (or the caller's
// destination) filled with each element's row-major index in the whole array, as f64.  In
// FailAfterDraw mode it draws its buffer and then fails, so a test can prove that a failed read
// leaves nothing on loan.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "codec/read_context.hpp"
#include "storage/core_trait.hpp"
#include "storage/params.hpp"

namespace vek::test {

struct ProbeCounters {
    std::atomic<int> destroyed{0};
    std::atomic<int> reads{0};
    std::atomic<int> meta_calls{0};      // shape, dtype, spec
    std::atomic<int> compact_calls{0};   // as_compact
    std::atomic<const StridedBuf*> last_out{nullptr};
};

class Probe final : public ArrayStorage {
public:
    enum class Mode { Fill, FailAfterDraw };

    Probe(std::shared_ptr<ProbeCounters> counters, const DimDyn& shape, Dtype dtype = Dtype::scalar(ScalarKind::F64),
          Mode mode = Mode::Fill)
        : counters_(std::move(counters)),
          shape_(shape),
          dtype_(std::move(dtype)),
          spec_(*ArrayParams{}.into_spec(shape_.span(), dtype_.itemsize() ? dtype_ : Dtype::scalar(ScalarKind::U8), 0)),
          mode_(mode) {}
    Probe(Probe&& o) noexcept
        : counters_(std::move(o.counters_)),
          shape_(o.shape_),
          dtype_(std::move(o.dtype_)),
          spec_(std::move(o.spec_)),
          mode_(o.mode_) {}
    ~Probe() override {
        if (counters_) ++counters_->destroyed;  // a moved-from probe counts nothing
    }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        ++counters_->reads;
        counters_->last_out = out;
        VEK_TRY(check_get_range(shape_.span(), ranges));
        VEK_TRY(check_out_buf(out, shape_.size()));
        const DimDyn extents = ranges_extent(ranges);
        StridedBuf buf = materialize_out_buf(out, ctx, extents.span(), dtype_.itemsize(), dtype_.alignment(),
                                             spec_.dynamic.read_layout_order.span());
        if (mode_ == Mode::FailAfterDraw)
            return std::unexpected(Error(ErrorKind::CodecError, "probe read failed"));
        fill(buf, ranges, extents);
        return buf;
    }
    std::span<const uint64_t> shape() const override {
        ++counters_->meta_calls;
        return shape_.span();
    }
    const Dtype& dtype() const override {
        ++counters_->meta_calls;
        return dtype_;
    }
    ArraySpec spec() const override {
        ++counters_->meta_calls;
        return spec_.spec();
    }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Probe"); }
    CompactBorrowedPtr as_compact() const override {
        ++counters_->compact_calls;
        return no_compact();
    }

private:
    void fill(StridedBuf& buf, std::span<const Range> ranges, const DimDyn& extents) const {
        VEK_ASSERT(dtype_.itemsize() == sizeof(double));
        for (uint64_t e : extents)
            if (e == 0) return;
        std::span<std::byte> bytes = buf.data_mut();
        DimDyn idx;
        for (std::size_t d = 0; d < extents.size(); ++d) idx.push(0);
        for (;;) {
            double linear = 0;
            int64_t off = 0;
            for (std::size_t d = 0; d < extents.size(); ++d) {
                linear = linear * static_cast<double>(shape_[d]) + static_cast<double>(ranges[d].start + idx[d]);
                off += static_cast<int64_t>(idx[d]) * buf.strides()[d];
            }
            std::memcpy(bytes.data() + off, &linear, sizeof linear);
            std::size_t d = extents.size();
            for (;;) {
                if (d == 0) return;
                --d;
                if (++idx[d] < extents[d]) break;
                idx[d] = 0;
            }
        }
    }

    std::shared_ptr<ProbeCounters> counters_;
    DimDyn shape_;
    Dtype dtype_;
    ArraySpecOwned spec_;
    Mode mode_;
};

}  // namespace vek::test
