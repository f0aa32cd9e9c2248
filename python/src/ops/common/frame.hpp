// The frame of an operation function: convert the Python arguments to operands, bring several
// inputs to one shape, build the table on first use, dispatch, and wrap the result.
//
// An operation module declares, per operation, a table getter, the implementation (shared by
// the module function and the vek.Array methods and operators) and the module function:
//
//     namespace {
//     constexpr auto BUILD_ADD = []<class T>(IntoType<T> a, IntoType<T> b) {
//         return Add<T>::make(std::move(a), std::move(b));
//     };
//     const OpDescriptor<2>& add_table() {
//         static const OpDescriptor<2> DISPATCH_TABLE("add", same_kind_rows<2, uint8_t, int8_t, ...>(
//                                                                CastKind::Safe, BUILD_ADD));
//         return DISPATCH_TABLE;
//     }
//     constexpr Param AB_PARAMS[] = {{"a", "typing.Any"}, {"b", "typing.Any"}};
//     constexpr Signature ADD_SIG{"add", AB_PARAMS};
//     }  // namespace
//
//     PyResult<ArrayStorageAny> add(PyObject* a, PyObject* b) { return apply2(add_table, a, b); }
//     const Function ADD_FUNCTION(ADD_SIG, fastcall2<ADD_SIG, add>, "add(a, b) doc ...");
//
// The table getter is called only after the operands have converted (and broadcast), so a call
// that fails before dispatch leaves the table unbuilt.  Nothing here computes: the result is a
// new lazy node.
#pragma once

#include "util/python.hpp"

#include <array>
#include <utility>

#include "array_class.hpp"
#include "ops/common/broadcast.hpp"
#include "ops/common/dispatch.hpp"
#include "ops/common/operand.hpp"
#include "storage/any.hpp"
#include "storage/params.hpp"
#include "util/args.hpp"
#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py {

template <std::size_t N, class Args = NoArgs>
using TableGetter = const OpDescriptor<N, Args>& (*)();

// An operation argument as an operand: no params (every field unset), arrays accepted.
inline PyResult<operand::Operand> operand_arg(PyObject* obj) {
    return operand::Operand::from_any_with_params(obj, ArrayParams{}, false);
}

// An argument that the operation takes as an array whatever it is (reductions, shape functions,
// where): a Python or NumPy scalar becomes a 0-d constant first, so a weak scalar takes the
// 64-bit kind of its rank (bool stays bool) and dispatches as an array of that kind.
inline PyResult<operand::Operand> array_operand_arg(PyObject* obj) {
    operand::Operand op = VEK_PY_TRY(operand_arg(obj));
    if (!std::holds_alternative<operand::ScalarOperand>(op.value())) return op;
    return operand::Operand::from_storage(VEK_PY_TRY(std::move(op).into_array()));
}

// One-input frame: convert `a`, dispatch.
template <class Args = NoArgs>
PyResult<ArrayStorageAny> apply1(TableGetter<1, Args> table, PyObject* a, Args args = Args{}) {
    operand::Operand op = VEK_PY_TRY(operand_arg(a));
    return table().dispatch_args({std::move(op)}, std::move(args));
}

// Two-input element-wise frame: convert `a`, then `b`, broadcast both, dispatch.
template <class Args = NoArgs>
PyResult<ArrayStorageAny> apply2(TableGetter<2, Args> table, PyObject* a, PyObject* b, Args args = Args{}) {
    operand::Operand op_a = VEK_PY_TRY(operand_arg(a));
    operand::Operand op_b = VEK_PY_TRY(operand_arg(b));
    std::array<operand::Operand, 2> ops =
        VEK_PY_TRY(broadcast_operands(std::array<operand::Operand, 2>{std::move(op_a), std::move(op_b)}));
    return table().dispatch_args(std::move(ops), std::move(args));
}

// The result of an implementation as a new vek.Array (empty cache), or null with the error set.
inline PyObject* into_new_array(PyResult<ArrayStorageAny>&& r) {
    if (!r) return nullptr;
    PyResult<PyRef> obj = new_array(std::move(*r));
    return obj ? obj->release() : nullptr;
}

using Impl1 = PyResult<ArrayStorageAny> (*)(PyObject*);
using Impl2 = PyResult<ArrayStorageAny> (*)(PyObject*, PyObject*);

// The vectorcall entry of a module function of one array argument (any object).
template <const Signature& SIG, Impl1 IMPL>
PyObject* fastcall1(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* a = nullptr;
        if (!parse_args(SIG, args, nargs, kwnames, a)) return nullptr;
        return into_new_array(IMPL(a));
    });
}

// The vectorcall entry of a module function of two array arguments (any objects).
template <const Signature& SIG, Impl2 IMPL>
PyObject* fastcall2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* a = nullptr;
        PyObject* b = nullptr;
        if (!parse_args(SIG, args, nargs, kwnames, a, b)) return nullptr;
        return into_new_array(IMPL(a, b));
    });
}

// A vek.Array method without arguments: the operation of self.
template <const Signature& SIG, Impl1 IMPL>
PyObject* method1(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        if (!parse_args(SIG, args, nargs, kwnames)) return nullptr;
        return into_new_array(IMPL(self));
    });
}

// A vek.Array method of one object argument: the operation of (self, argument).
template <const Signature& SIG, Impl2 IMPL>
PyObject* method2(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard([&]() -> PyObject* {
        PyObject* other = nullptr;
        if (!parse_args(SIG, args, nargs, kwnames, other)) return nullptr;
        return into_new_array(IMPL(self, other));
    });
}

// A unary number-protocol slot (-a, abs(a), ~a): the slot is only ever called with a vek.Array.
template <Impl1 IMPL>
PyObject* unary_slot(PyObject* a) noexcept {
    return guard([&]() -> PyObject* { return into_new_array(IMPL(a)); });
}

// A binary number-protocol slot, forward and reflected in one: the operation with the operands
// in the order written when either is a vek.Array, NotImplemented otherwise.
template <Impl2 IMPL>
PyObject* binary_slot(PyObject* a, PyObject* b) noexcept {
    if (!is_array(a) && !is_array(b)) Py_RETURN_NOTIMPLEMENTED;
    return guard([&]() -> PyObject* { return into_new_array(IMPL(a, b)); });
}

}  // namespace vek::py
