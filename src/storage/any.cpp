#include "storage/any.hpp"

namespace vek {

AnyMeta AnyMeta::of(const ArrayStorage& node) {
    const DimDyn shape = dim_dyn(node.shape());  // more than NDIM_MAX dims: a broken node, stop
    Dtype dtype = node.dtype();
    ArraySpecOwned spec = node.spec().to_owned();
    return AnyMeta{std::move(dtype), std::move(spec), shape};
}

}  // namespace vek
