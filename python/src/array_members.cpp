/*
 * Describes the vek.Array members that the interpreter makes from type slots, plus the return
 * annotations of the class's properties, as static tables of string literals. slot_members and
 * property_members hand out views of these tables, and slot_without_member names the slots that
 * make no member. One number slot makes two entries here, the forward method and the reflected
 * one, and Py_tp_richcompare makes six, one per comparison. Entries that share a slot sit next to
 * each other. Nothing here touches a Python object, so the tables may be read before the class
 * exists.
 */
#include "array_members.hpp"

namespace vek::py {

namespace {

using K = ParamKind;

// The single operand of a binary operator: positional-only, matching the interpreter's wrapper,
// which takes no keyword.
constexpr Param VALUE[] = {{"value", "typing.Any", K::PositionalOnly}};
// Mirrors the interpreter's three-argument form `__pow__(value, mod=None)`; the mod annotation and
// default are both the text "None", since only None is accepted.
constexpr Param POWER[] = {{"value", "typing.Any", K::PositionalOnly}, {"mod", "None", K::PositionalOnly, "None"}};
// The subscript key of `__getitem__`; typing.Any because slices, ints, tuples and arrays may all
// appear.
constexpr Param KEY[] = {{"key", "typing.Any", K::PositionalOnly}};

// Return annotation for `__getitem__` only, whose result is a NumPy array rather than a vek.Array;
// it goes in the fourth Signature field.
constexpr const char* NDARRAY = "numpy.typing.NDArray[typing.Any]";

// Each Signature is {name, parameters after self, owner "Array", optional return annotation};
// unary operators pass `{}` for no parameters. A new type slot wired into the class needs its
// entry or entries here, otherwise the interface description cannot describe it.
constexpr SlotMember SLOT_MEMBERS[] = {
    {Py_nb_add, {"__add__", VALUE, "Array"}, "self + value: vek.add(self, value), a new lazy vek.Array."},
    {Py_nb_add, {"__radd__", VALUE, "Array"}, "value + self: vek.add(value, self), a new lazy vek.Array."},
    {Py_nb_subtract, {"__sub__", VALUE, "Array"}, "self - value: vek.subtract(self, value)."},
    {Py_nb_subtract, {"__rsub__", VALUE, "Array"}, "value - self: vek.subtract(value, self)."},
    {Py_nb_multiply, {"__mul__", VALUE, "Array"}, "self * value: vek.multiply(self, value)."},
    {Py_nb_multiply, {"__rmul__", VALUE, "Array"}, "value * self: vek.multiply(value, self)."},
    {Py_nb_true_divide, {"__truediv__", VALUE, "Array"}, "self / value: vek.divide(self, value), float or complex."},
    {Py_nb_true_divide, {"__rtruediv__", VALUE, "Array"}, "value / self: vek.divide(value, self), float or complex."},
    {Py_nb_floor_divide, {"__floordiv__", VALUE, "Array"},
     "self // value: vek.floor_divide(self, value), integers only, truncating toward zero."},
    {Py_nb_floor_divide, {"__rfloordiv__", VALUE, "Array"},
     "value // self: vek.floor_divide(value, self), integers only, truncating toward zero."},
    {Py_nb_power, {"__pow__", POWER, "Array"},
     "self ** value: vek.power(self, value). A modulo other than None is NotImplementedError."},
    {Py_nb_power, {"__rpow__", POWER, "Array"},
     "value ** self: vek.power(value, self). A modulo other than None is NotImplementedError."},
    {Py_nb_lshift, {"__lshift__", VALUE, "Array"}, "self << value: vek.bitwise_left_shift(self, value)."},
    {Py_nb_lshift, {"__rlshift__", VALUE, "Array"}, "value << self: vek.bitwise_left_shift(value, self)."},
    {Py_nb_rshift, {"__rshift__", VALUE, "Array"}, "self >> value: vek.bitwise_right_shift(self, value)."},
    {Py_nb_rshift, {"__rrshift__", VALUE, "Array"}, "value >> self: vek.bitwise_right_shift(value, self)."},
    {Py_nb_and, {"__and__", VALUE, "Array"}, "self & value: vek.bitwise_and(self, value)."},
    {Py_nb_and, {"__rand__", VALUE, "Array"}, "value & self: vek.bitwise_and(value, self)."},
    {Py_nb_or, {"__or__", VALUE, "Array"}, "self | value: vek.bitwise_or(self, value)."},
    {Py_nb_or, {"__ror__", VALUE, "Array"}, "value | self: vek.bitwise_or(value, self)."},
    {Py_nb_xor, {"__xor__", VALUE, "Array"}, "self ^ value: vek.bitwise_xor(self, value)."},
    {Py_nb_xor, {"__rxor__", VALUE, "Array"}, "value ^ self: vek.bitwise_xor(value, self)."},
    {Py_tp_richcompare, {"__lt__", VALUE, "Array"}, "self < value: vek.less(self, value), an element-wise bool array."},
    {Py_tp_richcompare, {"__le__", VALUE, "Array"},
     "self <= value: vek.less_equal(self, value), an element-wise bool array."},
    {Py_tp_richcompare, {"__eq__", VALUE, "Array"}, "self == value: vek.equal(self, value), an element-wise bool array."},
    {Py_tp_richcompare, {"__ne__", VALUE, "Array"},
     "self != value: vek.not_equal(self, value), an element-wise bool array."},
    {Py_tp_richcompare, {"__gt__", VALUE, "Array"}, "self > value: vek.greater(self, value), an element-wise bool array."},
    {Py_tp_richcompare, {"__ge__", VALUE, "Array"},
     "self >= value: vek.greater_equal(self, value), an element-wise bool array."},
    {Py_nb_negative, {"__neg__", {}, "Array"}, "-self: vek.negative(self)."},
    {Py_nb_absolute, {"__abs__", {}, "Array"}, "abs(self): vek.absolute(self)."},
    {Py_nb_invert, {"__invert__", {}, "Array"}, "~self: vek.bitwise_not(self)."},
    {Py_nb_positive, {"__pos__", {}, "Array"},
     "+self: self itself for a plain numeric dtype; RuntimeError for bool and other dtypes."},
    {Py_mp_subscript, {"__getitem__", KEY, "Array", NDARRAY},
     "self[key]: self.numpy(key), the selected region as a NumPy array."},
    {Py_mp_length, {"__len__", {}, "Array", "builtins.int"},
     "len(self): the length of dim 0; ValueError for a 0-d array."},
    {Py_nb_bool, {"__bool__", {}, "Array", "builtins.bool"},
     "Always ValueError: the truth value of an array is ambiguous; use any(), all() or item()."},
    {Py_tp_repr, {"__repr__", {}, "Array", "builtins.str"},
     "Array(shape=(...), dtype=..., storage=...) with the lazy chain of storages."},
    {Py_tp_str, {"__str__", {}, "Array", "builtins.str"}, "The same text as repr()."},
};

// Seven properties in getset order; `dtype` is annotated numpy.dtype because the getter returns
// the cached NumPy dtype object, while T, real and imag return new vek.Array objects.
constexpr PropertyMember PROPERTY_MEMBERS[] = {
    {"shape", "builtins.tuple"},
    {"ndim", "builtins.int"},
    {"size", "builtins.int"},
    {"dtype", "numpy.dtype"},
    {"T", "vek.Array"},
    {"real", "vek.Array"},
    {"imag", "vek.Array"},
};

}  // namespace

// A view of a static constexpr array, so the span stays valid for the whole process.
std::span<const SlotMember> slot_members() { return SLOT_MEMBERS; }

// Returns true for exactly these eight slots and false for every other slot, including each
// operator slot above, so a false answer means the slot must have entries in slot_members.
bool slot_without_member(int slot) {
    switch (slot) {
    case Py_tp_doc:
    case Py_tp_dealloc:
    case Py_tp_free:
    case Py_tp_traverse:
    case Py_tp_clear:
    case Py_tp_hash:
    case Py_tp_methods:
    case Py_tp_getset:
        return true;
    default:
        return false;
    }
}

// Only names and annotations live here; the getters and their docs belong to the getset table
// itself.
std::span<const PropertyMember> property_members() { return PROPERTY_MEMBERS; }

}  // namespace vek::py
