/*
 * Builds the dispatch tables for the bitwise, bit-counting and logical operations and binds them
 * to module functions. &, |, ^, <<, >> and ~ are also bound to vek.Array number slots. Each table
 * is a function-local static built on its first call from rows that pair element types with a
 * construction step. apply1 or apply2 converts the operands and dispatches through the table.
 * Two-input bitwise rows use one type for both inputs, and rotation rows fix the count at u32.
 * One-input rows keep the operand's own type exactly. The logical tables have a single bool row
 * that any element kind reaches by casting.
 */
#include "bitwise.hpp"

#include <cstdint>
#include <vector>

#include "element_type.hpp"
#include "ops/bitwise/bitwise.hpp"
#include "ops/common/frame.hpp"

namespace vek::py {

namespace {

// ---- construction steps ----

template <class Kind>
constexpr auto BUILD_SAME = []<class T>(IntoType<T> a, IntoType<T> b) {
    // Op2Kind joins the operation Kind (AndKind, OrKind, XorKind or a shift kind) with one element
    // type T for both inputs; for example, two u16 operands give Op2Kind<Kind, uint16_t,
    // uint16_t>.
    return Op2Kind<Kind, T, T>::make(std::move(a), std::move(b));
};
// The count view of a rotation is u32 whatever the value's type.
template <class Kind>
constexpr auto BUILD_ROTATE = []<class T>(IntoType<T> value, IntoType<uint32_t> count) {
    // For example, rotating an i64 value gives Op2Kind<Kind, int64_t, uint32_t>, whatever count
    // dtype was passed, provided that dtype reached u32 under Safe casting.
    return Op2Kind<Kind, T, uint32_t>::make(std::move(value), std::move(count));
};
template <class Kernel>
constexpr auto BUILD_UNARY = []<class T>(IntoType<T> a) { return Op1Kind<IntoType<T>, Kernel>::make(std::move(a)); };

// ---- tables ----

// and, or, xor: bool first, so two bools stay bool; then narrowest first, unsigned before signed.
template <class Kind>
std::vector<OpFnDescriptor<2>> logic_rows() {
    // These rows go no wider than i64 and include no float row. u64 paired with any signed operand
    // therefore reaches no row under Safe casting, since neither converts to the other without
    // loss, and the docstring's RuntimeError follows.
    return same_kind_rows<2, Bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t>(
        CastKind::Safe, BUILD_SAME<Kind>);
}
// Shifts: no bool row, so bools shift as u8; value and count share one kind.
template <class Kind>
std::vector<OpFnDescriptor<2>> shift_rows() {
    // Because value and count share one type, a u8 value with a u32 count runs on the u32 row and
    // the result is u32.
    return same_kind_rows<2, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t>(CastKind::Safe,
                                                                                                        BUILD_SAME<Kind>);
}
// Rotations: the value alone picks the row (signed before unsigned at each width); the count
// must reach u32 under Safe.
template <class Kind>
std::vector<OpFnDescriptor<2>> rotate_rows() {
    using R = OpFnDescriptor<2>;
    // The count slot is u32 in every row, so the value alone decides the row. A bool value can
    // reach both i8 and u8, and i8 is listed first, which is why bools rotate as i8. A signed
    // count of any width, or a u64 count, cannot reach u32 under Safe, so no row matches it.
    constexpr CastKind S = CastKind::Safe;
    constexpr auto build = BUILD_ROTATE<Kind>;
    return {R::new2<int8_t, uint32_t>(S, build),  R::new2<uint8_t, uint32_t>(S, build),
            R::new2<int16_t, uint32_t>(S, build), R::new2<uint16_t, uint32_t>(S, build),
            R::new2<int32_t, uint32_t>(S, build), R::new2<uint32_t, uint32_t>(S, build),
            R::new2<int64_t, uint32_t>(S, build), R::new2<uint64_t, uint32_t>(S, build)};
}
// One-input functions take their operand's own kind (Exact): nothing is promoted.
template <class Kernel>
std::vector<OpFnDescriptor<1>> int_rows() {
    // There is no Bool row, so a bool operand matches nothing in these tables and the docstrings'
    // RuntimeError follows. Exact casting means a u8 input runs on the u8 row and is never widened
    // first.
    return same_kind_rows<1, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t>(
        CastKind::Exact, BUILD_UNARY<Kernel>);
}

const OpDescriptor<2>& bitwise_and_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("bitwise_and", logic_rows<AndKind>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& bitwise_or_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("bitwise_or", logic_rows<OrKind>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& bitwise_xor_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("bitwise_xor", logic_rows<XorKind>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& bitwise_left_shift_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("bitwise_left_shift", shift_rows<BitwiseShiftLeftKind>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& bitwise_right_shift_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("bitwise_right_shift", shift_rows<BitwiseShiftRightKind>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& bitwise_rotate_left_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("bitwise_rotate_left", rotate_rows<BitwiseRotateLeftKind>());
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& bitwise_rotate_right_table() {
    static const OpDescriptor<2> DISPATCH_TABLE("bitwise_rotate_right", rotate_rows<BitwiseRotateRightKind>());
    return DISPATCH_TABLE;
}

const OpDescriptor<1>& bitwise_not_table() {
    // Only this one-input table has a Bool row, so ~ on bools applies NotKernel to them as a
    // logical not. logical_not reuses that same kernel on its single Bool row.
    static const OpDescriptor<1> DISPATCH_TABLE(
        "bitwise_not", same_kind_rows<1, Bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t>(
                           CastKind::Exact, BUILD_UNARY<NotKernel>));
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& count_ones_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("count_ones", int_rows<CountOnesKernel>());
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& count_zeros_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("count_zeros", int_rows<CountZerosKernel>());
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& leading_zeros_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("leading_zeros", int_rows<LeadingZerosKernel>());
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& trailing_zeros_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("trailing_zeros", int_rows<TrailingZerosKernel>());
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& reverse_bits_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("reverse_bits", int_rows<ReverseBitsKernel>());
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& swap_bytes_table() {
    static const OpDescriptor<1> DISPATCH_TABLE("swap_bytes", int_rows<SwapBytesKernel>());
    return DISPATCH_TABLE;
}

// The logical functions: one row that casts any operand with an element kind to bool (Any),
// then the bool node of the bitwise family.
const OpDescriptor<2>& logical_and_table() {
    // With a single row, the result is always bool. Any casting lets integer, float and complex
    // operands reach it; for example, NaN casts to true.
    static const OpDescriptor<2> DISPATCH_TABLE(
        "logical_and", {OpFnDescriptor<2>::new2<Bool, Bool>(CastKind::Any, BUILD_SAME<AndKind>)});
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& logical_or_table() {
    static const OpDescriptor<2> DISPATCH_TABLE(
        "logical_or", {OpFnDescriptor<2>::new2<Bool, Bool>(CastKind::Any, BUILD_SAME<OrKind>)});
    return DISPATCH_TABLE;
}
const OpDescriptor<2>& logical_xor_table() {
    static const OpDescriptor<2> DISPATCH_TABLE(
        "logical_xor", {OpFnDescriptor<2>::new2<Bool, Bool>(CastKind::Any, BUILD_SAME<XorKind>)});
    return DISPATCH_TABLE;
}
const OpDescriptor<1>& logical_not_table() {
    // logical_not is the one-input case of the same scheme: Any casting to Bool, then the kernel
    // that also serves bitwise_not on bools.
    static const OpDescriptor<1> DISPATCH_TABLE(
        "logical_not", {OpFnDescriptor<1>::new1<Bool>(CastKind::Any, BUILD_UNARY<NotKernel>)});
    return DISPATCH_TABLE;
}

// ---- implementations without an operator ----

PyResult<ArrayStorageAny> bitwise_rotate_left(PyObject* a, PyObject* b) {
    // Rotations, bit counts and the logical functions have no Python operator. They stay in this
    // anonymous namespace for the module functions below. The implementations after the namespace
    // have external linkage.
    return apply2(bitwise_rotate_left_table, a, b);
}
PyResult<ArrayStorageAny> bitwise_rotate_right(PyObject* a, PyObject* b) {
    return apply2(bitwise_rotate_right_table, a, b);
}
PyResult<ArrayStorageAny> count_ones(PyObject* a) { return apply1(count_ones_table, a); }
PyResult<ArrayStorageAny> count_zeros(PyObject* a) { return apply1(count_zeros_table, a); }
PyResult<ArrayStorageAny> leading_zeros(PyObject* a) { return apply1(leading_zeros_table, a); }
PyResult<ArrayStorageAny> trailing_zeros(PyObject* a) { return apply1(trailing_zeros_table, a); }
PyResult<ArrayStorageAny> reverse_bits(PyObject* a) { return apply1(reverse_bits_table, a); }
PyResult<ArrayStorageAny> swap_bytes(PyObject* a) { return apply1(swap_bytes_table, a); }
PyResult<ArrayStorageAny> logical_and(PyObject* a, PyObject* b) { return apply2(logical_and_table, a, b); }
PyResult<ArrayStorageAny> logical_or(PyObject* a, PyObject* b) { return apply2(logical_or_table, a, b); }
PyResult<ArrayStorageAny> logical_xor(PyObject* a, PyObject* b) { return apply2(logical_xor_table, a, b); }
PyResult<ArrayStorageAny> logical_not(PyObject* a) { return apply1(logical_not_table, a); }

// ---- signatures ----

constexpr Param AB_PARAMS[] = {{"a", "typing.Any"}, {"b", "typing.Any"}};
// All one-input functions share this single parameter named `array`.
constexpr Param ARRAY_PARAMS[] = {{"array", "typing.Any"}};

constexpr Signature BITWISE_AND_SIG{"bitwise_and", AB_PARAMS};
constexpr Signature BITWISE_OR_SIG{"bitwise_or", AB_PARAMS};
constexpr Signature BITWISE_XOR_SIG{"bitwise_xor", AB_PARAMS};
constexpr Signature BITWISE_LEFT_SHIFT_SIG{"bitwise_left_shift", AB_PARAMS};
constexpr Signature BITWISE_RIGHT_SHIFT_SIG{"bitwise_right_shift", AB_PARAMS};
constexpr Signature BITWISE_ROTATE_LEFT_SIG{"bitwise_rotate_left", AB_PARAMS};
constexpr Signature BITWISE_ROTATE_RIGHT_SIG{"bitwise_rotate_right", AB_PARAMS};
constexpr Signature BITWISE_NOT_SIG{"bitwise_not", ARRAY_PARAMS};
constexpr Signature COUNT_ONES_SIG{"count_ones", ARRAY_PARAMS};
constexpr Signature COUNT_ZEROS_SIG{"count_zeros", ARRAY_PARAMS};
constexpr Signature LEADING_ZEROS_SIG{"leading_zeros", ARRAY_PARAMS};
constexpr Signature TRAILING_ZEROS_SIG{"trailing_zeros", ARRAY_PARAMS};
constexpr Signature REVERSE_BITS_SIG{"reverse_bits", ARRAY_PARAMS};
constexpr Signature SWAP_BYTES_SIG{"swap_bytes", ARRAY_PARAMS};
constexpr Signature LOGICAL_AND_SIG{"logical_and", AB_PARAMS};
constexpr Signature LOGICAL_OR_SIG{"logical_or", AB_PARAMS};
constexpr Signature LOGICAL_XOR_SIG{"logical_xor", AB_PARAMS};
constexpr Signature LOGICAL_NOT_SIG{"logical_not", ARRAY_PARAMS};

}  // namespace

// These five two-input implementations, and bitwise_not, back both the module functions and the
// number slots, so operator and function give identical dtypes and errors.
PyResult<ArrayStorageAny> bitwise_and(PyObject* a, PyObject* b) { return apply2(bitwise_and_table, a, b); }
PyResult<ArrayStorageAny> bitwise_or(PyObject* a, PyObject* b) { return apply2(bitwise_or_table, a, b); }
PyResult<ArrayStorageAny> bitwise_xor(PyObject* a, PyObject* b) { return apply2(bitwise_xor_table, a, b); }
PyResult<ArrayStorageAny> bitwise_left_shift(PyObject* a, PyObject* b) {
    return apply2(bitwise_left_shift_table, a, b);
}
PyResult<ArrayStorageAny> bitwise_right_shift(PyObject* a, PyObject* b) {
    return apply2(bitwise_right_shift_table, a, b);
}
PyResult<ArrayStorageAny> bitwise_not(PyObject* array) { return apply1(bitwise_not_table, array); }

// Each slot forwards to the same implementation as its module function.
PyObject* nb_and(PyObject* a, PyObject* b) noexcept { return binary_slot<bitwise_and>(a, b); }
PyObject* nb_or(PyObject* a, PyObject* b) noexcept { return binary_slot<bitwise_or>(a, b); }
PyObject* nb_xor(PyObject* a, PyObject* b) noexcept { return binary_slot<bitwise_xor>(a, b); }
PyObject* nb_lshift(PyObject* a, PyObject* b) noexcept { return binary_slot<bitwise_left_shift>(a, b); }
PyObject* nb_rshift(PyObject* a, PyObject* b) noexcept { return binary_slot<bitwise_right_shift>(a, b); }
// ~ is the only one-input slot; logical_not and the bit counts have no operator.
PyObject* nb_invert(PyObject* a) noexcept { return unary_slot<bitwise_not>(a); }

// ---- module functions ----

const Function BITWISE_AND_FUNCTION(
    BITWISE_AND_SIG, fastcall2<BITWISE_AND_SIG, bitwise_and>,
    "Element-wise a & b: a new lazy vek.Array of the broadcast shape.\n"
    "\n"
    "a, b: bool or integer operands (vek.Array, NumPy arrays or scalars, Python ints and bools,\n"
    "nested sequences). Both go to the narrowest dtype that holds each of them: two bools stay\n"
    "bool (logical and), a bool with an integer takes the integer's dtype, u8 with i8 gives i16.\n"
    "A Python int follows the array: u8 & 1 gives i16, i32 & 1 stays i32, two Python ints give\n"
    "i64. Float or complex operands, and u64 with a signed operand, raise RuntimeError.\n"
    "\n"
    "    (vek.asarray(np.array([12, 10], np.uint8)) & np.uint8(6)).numpy()   # uint8 [4, 2]");
const Function BITWISE_OR_FUNCTION(BITWISE_OR_SIG, fastcall2<BITWISE_OR_SIG, bitwise_or>,
                                   "Element-wise a | b: a new lazy vek.Array of the broadcast shape.\n"
                                   "\n"
                                   "Operands and result dtypes as for vek.bitwise_and; two bools give their\n"
                                   "logical or.");
const Function BITWISE_XOR_FUNCTION(BITWISE_XOR_SIG, fastcall2<BITWISE_XOR_SIG, bitwise_xor>,
                                    "Element-wise a ^ b: a new lazy vek.Array of the broadcast shape.\n"
                                    "\n"
                                    "Operands and result dtypes as for vek.bitwise_and; two bools give their\n"
                                    "logical exclusive or.");
// Trace of the example: the count 9 taken modulo 8 is 1, so [1, 3] shifted left by 1 reads [2, 6].
const Function BITWISE_LEFT_SHIFT_FUNCTION(
    BITWISE_LEFT_SHIFT_SIG, fastcall2<BITWISE_LEFT_SHIFT_SIG, bitwise_left_shift>,
    "Element-wise a << b (value a, count b): a new lazy vek.Array of the broadcast shape.\n"
    "\n"
    "Value and count go to one integer dtype, the narrowest that holds both (bools shift as\n"
    "u8; a u8 value with a u32 count gives u32; u8 << 1 gives i16), which is the result's.\n"
    "The count is taken modulo the bit width W on its two's-complement bits (count & (W - 1)):\n"
    "a count of W shifts by 0 and -1 by W - 1, where NumPy would give 0. Bits shifted past the\n"
    "top are lost. Float or complex operands raise RuntimeError.\n"
    "\n"
    "    (vek.asarray(np.array([1, 3], np.uint8)) << np.uint8(9)).numpy()   # uint8 [2, 6]");
// Trace of -5 >> 1: the arithmetic shift of -5 (...11111011) gives ...11111101, which reads -3;
// this rounds toward negative infinity, unlike floor_divide.
const Function BITWISE_RIGHT_SHIFT_FUNCTION(
    BITWISE_RIGHT_SHIFT_SIG, fastcall2<BITWISE_RIGHT_SHIFT_SIG, bitwise_right_shift>,
    "Element-wise a >> b (value a, count b): a new lazy vek.Array of the broadcast shape.\n"
    "\n"
    "Dtypes and counts as for vek.bitwise_left_shift (the count modulo the bit width). Signed\n"
    "values shift arithmetically (-5 >> 1 reads -3), unsigned ones shift in zeros.");
// Trace of the example: 0x81 is 10000001. Rotating left by 1 moves the top bit to the bottom,
// giving 00000011, which is 3.
const Function BITWISE_ROTATE_LEFT_FUNCTION(
    BITWISE_ROTATE_LEFT_SIG, fastcall2<BITWISE_ROTATE_LEFT_SIG, bitwise_rotate_left>,
    "Element-wise rotation of the bits of a to the left by b: a new lazy vek.Array of the\n"
    "broadcast shape; bits leaving the top come back at the bottom.\n"
    "\n"
    "a: the integer values; their dtype is the result's (a bool value rotates as i8).\n"
    "b: the counts as u32, taken modulo the bit width: a bool, u8, u16 or u32 array or NumPy\n"
    "scalar, or a Python bool. A signed count (a Python int below 2**63 included) or a u64\n"
    "count raises RuntimeError: pass np.uint32(k).\n"
    "\n"
    "    vek.bitwise_rotate_left(np.array([0x81], np.uint8), np.uint32(1)).numpy()   # uint8 [3]");
const Function BITWISE_ROTATE_RIGHT_FUNCTION(
    BITWISE_ROTATE_RIGHT_SIG, fastcall2<BITWISE_ROTATE_RIGHT_SIG, bitwise_rotate_right>,
    "Element-wise rotation of the bits of a to the right by b: a new lazy vek.Array of the\n"
    "broadcast shape; bits leaving the bottom come back at the top.\n"
    "\n"
    "Operands as for vek.bitwise_rotate_left: the value's dtype is the result's, the counts are\n"
    "u32 (np.uint32(k), not a Python int) taken modulo the bit width.");
// Trace of the example: 0x0F (00001111) complements to 11110000, which is 240, and 0 complements
// to 255.
const Function BITWISE_NOT_FUNCTION(
    BITWISE_NOT_SIG, fastcall1<BITWISE_NOT_SIG, bitwise_not>,
    "Element-wise ~array: the one's complement of integers, the logical not of bool.\n"
    "\n"
    "array: a bool or integer operand, never promoted: the result has its dtype (a Python int\n"
    "is taken as i64, or u64 above the i64 range; a Python bool stays bool). Float or complex\n"
    "operands raise RuntimeError.\n"
    "\n"
    "    vek.bitwise_not(np.array([0x0F, 0], np.uint8)).numpy()   # uint8 [240, 255]");
// Trace of the example: 0x0F has four one bits and 0xFF has eight, and both counts come out as
// u32.
const Function COUNT_ONES_FUNCTION(
    COUNT_ONES_SIG, fastcall1<COUNT_ONES_SIG, count_ones>,
    "Element-wise number of one bits (population count), as uint32.\n"
    "\n"
    "array: an integer operand (not bool, float or complex: RuntimeError), counted on its\n"
    "two's-complement bits, so i8 -1 gives 8. A Python int is taken as i64 (u64 above the i64\n"
    "range). The result is uint32 for every input dtype.\n"
    "\n"
    "    vek.count_ones(np.array([0x0F, 0xFF], np.uint8)).numpy()   # uint32 [4, 8]");
const Function COUNT_ZEROS_FUNCTION(COUNT_ZEROS_SIG, fastcall1<COUNT_ZEROS_SIG, count_zeros>,
                                    "Element-wise number of zero bits, as uint32: the bit width minus count_ones.\n"
                                    "\n"
                                    "Operands as for vek.count_ones; u8 0 gives 8, i64 0 gives 64.");
// A negative signed value has its top bit set, which is why it gives 0.
const Function LEADING_ZEROS_FUNCTION(
    LEADING_ZEROS_SIG, fastcall1<LEADING_ZEROS_SIG, leading_zeros>,
    "Element-wise number of zero bits above the highest one bit, as uint32.\n"
    "\n"
    "Operands as for vek.count_ones. 0 gives the bit width (u32 0 gives 32); a negative signed\n"
    "value gives 0.");
const Function TRAILING_ZEROS_FUNCTION(TRAILING_ZEROS_SIG, fastcall1<TRAILING_ZEROS_SIG, trailing_zeros>,
                                       "Element-wise number of zero bits below the lowest one bit, as uint32.\n"
                                       "\n"
                                       "Operands as for vek.count_ones. 0 gives the bit width (u32 0 gives 32).");
// Trace of the example: u16 1 has bit 0 set; reversal moves it to bit 15, giving 0x8000.
const Function REVERSE_BITS_FUNCTION(
    REVERSE_BITS_SIG, fastcall1<REVERSE_BITS_SIG, reverse_bits>,
    "Element-wise bit reversal: bit i moves to bit W - 1 - i of the W-bit element.\n"
    "\n"
    "array: an integer operand (not bool, float or complex: RuntimeError); the result has its\n"
    "dtype. The whole element is reversed, not each byte: u16 1 gives 0x8000.");
const Function SWAP_BYTES_FUNCTION(SWAP_BYTES_SIG, fastcall1<SWAP_BYTES_SIG, swap_bytes>,
                                   "Element-wise byte-order reversal, as ndarray.byteswap() does.\n"
                                   "\n"
                                   "array: an integer operand (not bool, float or complex: RuntimeError); the\n"
                                   "result has its dtype. u32 0x12345678 gives 0x78563412; one-byte dtypes are\n"
                                   "returned unchanged.");
// Trace of the example: 0 with 1.0 is false, 1 with 0.0 is false, and 5 with NaN is true because
// NaN reads as true.
const Function LOGICAL_AND_FUNCTION(
    LOGICAL_AND_SIG, fastcall2<LOGICAL_AND_SIG, logical_and>,
    "Element-wise truth of a and b: a new lazy bool vek.Array of the broadcast shape.\n"
    "\n"
    "a, b: operands of any element dtype, each read as truth on its own: non-zero integers,\n"
    "floats other than 0.0 and -0.0 (NaN included) and complex numbers with a non-zero part are\n"
    "true. Structured dtypes raise RuntimeError.\n"
    "\n"
    "    vek.logical_and(np.array([0, 1, 5]), np.array([1.0, 0.0, np.nan])).numpy()\n"
    "    # [False, False, True]");
const Function LOGICAL_OR_FUNCTION(LOGICAL_OR_SIG, fastcall2<LOGICAL_OR_SIG, logical_or>,
                                   "Element-wise truth of a or b: a new lazy bool vek.Array of the broadcast shape.\n"
                                   "\n"
                                   "Operands are read as truth as for vek.logical_and.");
const Function LOGICAL_XOR_FUNCTION(LOGICAL_XOR_SIG, fastcall2<LOGICAL_XOR_SIG, logical_xor>,
                                    "Element-wise truth of exactly one of a and b: a new lazy bool vek.Array of\n"
                                    "the broadcast shape.\n"
                                    "\n"
                                    "Operands are read as truth as for vek.logical_and.");
const Function LOGICAL_NOT_FUNCTION(LOGICAL_NOT_SIG, fastcall1<LOGICAL_NOT_SIG, logical_not>,
                                    "Element-wise negated truth of array: a new lazy bool vek.Array.\n"
                                    "\n"
                                    "array: an operand of any element dtype, read as truth as for vek.logical_and\n"
                                    "(NaN is true, so its negation is False).");

}  // namespace vek::py
