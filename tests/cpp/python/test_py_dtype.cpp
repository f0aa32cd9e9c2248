// NumPy dtype conversion in both directions, with NumPy's own dtypes as the oracle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "numpy_dtype.hpp"
#include "embed.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;
using vek::py::dtype::as_descr;

namespace {

PyArray_Descr* descr_of(const PyRef& obj) {
    if (!ensure_numpy()) ADD_FAILURE() << take_error().message;
    if (!obj || !PyArray_DescrCheck(obj.get())) ADD_FAILURE() << "not a NumPy dtype: " << repr(obj.get());
    return as_descr(obj);
}

// Evaluates a Python expression with `out` bound to obj; true when it holds.
bool holds(PyObject* out, const std::string& expr) {
    bind("out", out);
    PyRef r = eval(expr);
    return r && PyObject_IsTrue(r.get()) == 1;
}

Dtype from_numpy_ok(const std::string& expr) {
    PyRef d = eval(expr);
    auto r = dtype::dtype_from_numpy(descr_of(d));
    if (!r) {
        PendingError e = take_error();
        ADD_FAILURE() << expr << ": " << e.type << ": " << e.message;
        return Dtype::scalar(ScalarKind::U8);
    }
    return std::move(*r);
}

PyRef to_numpy_ok(const Dtype& d) {
    auto r = dtype::dtype_to_numpy(d);
    if (!r) {
        PendingError e = take_error();
        ADD_FAILURE() << d.debug() << ": " << e.type << ": " << e.message;
        return PyRef();
    }
    return std::move(*r);
}

Dtype struct_of(std::vector<DtypeField> fields, std::vector<uint16_t> shape, uint16_t itemsize, uint16_t alignment) {
    auto r = Dtype::new_struct(fields, shape, itemsize, alignment);
    if (!r) {
        ADD_FAILURE() << r.error().message();
        return Dtype::scalar(ScalarKind::U8);
    }
    return std::move(*r);
}

int count_aligned(const Dtype& d) {
    int n = d.aligned_layout().value_or(false) ? 1 : 0;
    for (const DtypeField& f : d.fields()) n += count_aligned(f.dtype);
    return n;
}

// ---- element types ----

struct KindRow {
    ScalarKind kind;
    const char* numpy;  // the NumPy dtype the kind maps to
    int type_num;
};

const KindRow KIND_ROWS[] = {
    {ScalarKind::I8, "int8", 1},         {ScalarKind::I16, "int16", 3},
    {ScalarKind::I32, "int32", 5},       {ScalarKind::I64, "int64", 7},
    {ScalarKind::U8, "uint8", 2},        {ScalarKind::U16, "uint16", 4},
    {ScalarKind::U32, "uint32", 6},      {ScalarKind::U64, "uint64", 8},
    {ScalarKind::F16, "float16", 23},    {ScalarKind::F32, "float32", 11},
    {ScalarKind::F64, "float64", 12},    {ScalarKind::ComplexF32, "complex64", 14},
    {ScalarKind::ComplexF64, "complex128", 15}, {ScalarKind::Bool, "bool", 0},
};

TEST(DtypeConversion, EveryKindBothWays) {
    for (const KindRow& row : KIND_ROWS) {
        SCOPED_TRACE(row.numpy);
        const Dtype& kind = Dtype::scalar(row.kind);
        const std::string np = fmt::format("np.dtype('{}')", row.numpy);
        EXPECT_EQ(from_numpy_ok(np), kind);
        // Either byte order reads as the kind; single bytes have none.
        EXPECT_EQ(from_numpy_ok(np + ".newbyteorder('>')"), kind);

        PyRef out = to_numpy_ok(kind);
        ASSERT_TRUE(out);
        EXPECT_EQ(as_descr(out)->type_num, row.type_num);
        // NumPy's builtin descriptor itself, native and plain.
        EXPECT_TRUE(holds(out.get(), "out is " + np + " and out.isnative and out.subdtype is None"));
        EXPECT_EQ(PyDataType_ALIGNMENT(as_descr(out)), kind.alignment().value());
    }
}

TEST(DtypeConversion, OtherSpellingsOfTheKinds) {
    const std::pair<const char*, ScalarKind> cases[] = {
        {"np.dtype('q')", ScalarKind::I64},        {"np.dtype(np.longlong)", ScalarKind::I64},
        {"np.dtype(np.ulonglong)", ScalarKind::U64}, {"np.dtype(np.intc)", ScalarKind::I32},
        {"np.dtype('?')", ScalarKind::Bool},       {"np.dtype('e')", ScalarKind::F16},
        {"np.dtype('>c8')", ScalarKind::ComplexF32}, {"np.dtype(np.intp)", ScalarKind::I64},
    };
    for (const auto& [expr, kind] : cases) {
        SCOPED_TRACE(expr);
        EXPECT_EQ(from_numpy_ok(expr), Dtype::scalar(kind));
    }
}

// ---- sub-arrays and structs, round trips against NumPy ----

struct RoundTrip {
    const char* numpy;      // the NumPy dtype
    const char* debug;      // the Dtype it gives
    bool aligned_call;      // converting back goes through numpy.dtype(..., align=True)
    const char* back = nullptr;  // what converting back gives, when not the NumPy dtype itself
};

TEST(DtypeConversion, ShapedAndStructuredRoundTrip) {
    const RoundTrip cases[] = {
        {"np.dtype(('f4', (2, 3)))", "Dtype { scalar: F32, shape: [2, 3], itemsize: 24, alignment: 4 }", false},
        {"np.dtype(('u1', (65535,)))", "Dtype { scalar: U8, shape: [65535], itemsize: 65535, alignment: 1 }",
         false},
        {"np.dtype(('?', (1, 2, 1, 2)))", "Dtype { scalar: Bool, shape: [1, 2, 1, 2], itemsize: 4, alignment: 1 }",
         false},
        // Packed: offsets back to back, alignment 1.
        {"np.dtype([('x', 'i4'), ('y', 'f8')])",
         "Dtype { fields: [(\"x\", 0, Dtype { scalar: I32, shape: [], itemsize: 4, alignment: 4 }), "
         "(\"y\", 4, Dtype { scalar: F64, shape: [], itemsize: 8, alignment: 8 })], shape: [], itemsize: 12, "
         "alignment: 1 }",
         false},
        // Naturally aligned.
        {"np.dtype([('x', 'i4'), ('y', 'f8')], align=True)",
         "Dtype { fields: [(\"x\", 0, Dtype { scalar: I32, shape: [], itemsize: 4, alignment: 4 }), "
         "(\"y\", 8, Dtype { scalar: F64, shape: [], itemsize: 8, alignment: 8 })], shape: [], itemsize: 16, "
         "alignment: 8 }",
         true},
        {"np.dtype([('a', 'c8'), ('b', '?')], align=True)", nullptr, true},
        {"np.dtype([('a', 'u1'), ('b', ('f2', (3,)))], align=True)", nullptr, true},
        {"np.dtype([('a', 'u1'), ('b', ('f2', (3,)))])", nullptr, false},
        // A sub-array of a struct: the dict's itemsize is the struct's own.
        {"np.dtype(([('a', 'i2'), ('b', 'u1')], (2, 2)))",
         "Dtype { fields: [(\"a\", 0, Dtype { scalar: I16, shape: [], itemsize: 2, alignment: 2 }), "
         "(\"b\", 2, Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 1 })], shape: [2, 2], itemsize: 12, "
         "alignment: 1 }",
         false},
        {"np.dtype((np.dtype([('a', 'i2'), ('b', 'u1')], align=True), (3,)))", nullptr, true},
        // Nested: a packed struct inside an aligned one and the reverse.
        {"np.dtype([('p', [('a', 'u1'), ('b', 'i8')]), ('q', 'i4')], align=True)", nullptr, true},
        {"np.dtype([('c', 'u1'), ('s', np.dtype([('a', 'i4'), ('b', 'f8')], align=True))])", nullptr, false},
        // Fields of alignment 1 back to back fit both layouts; the aligned one is tested first.
        {"np.dtype([('n', [('m', [('k', 'c16', (2,))])]), ('z', '?')])", nullptr, true},
        // Titles are not carried; the field is.
        {"np.dtype([(('title', 'x'), 'i4')])", nullptr, false, "np.dtype([('x', 'i4')])"},
    };
    // Records the calls of numpy.dtype, the attribute looked up for the aligned layout.
    exec("import numpy\n"
         "_calls = []\n"
         "_real_dtype = numpy.dtype\n"
         "def _recording_dtype(*a, **k):\n"
         "    _calls.append(k)\n"
         "    return _real_dtype(*a, **k)\n");
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.numpy);
        const Dtype d = from_numpy_ok(c.numpy);
        if (c.debug) { EXPECT_EQ(d.debug(), c.debug); }
        if (d.is_struct()) { EXPECT_EQ(d.aligned_layout(), c.aligned_call); }

        exec("_calls.clear(); numpy.dtype = _recording_dtype");
        auto back = dtype::dtype_to_numpy(d);
        exec("numpy.dtype = _real_dtype");
        ASSERT_TRUE(back) << take_error().message;
        bind("src", eval(c.back ? c.back : c.numpy).get());
        EXPECT_TRUE(holds(back->get(),
                          "out == src and out.itemsize == src.itemsize and out.alignment == src.alignment "
                          "and out.shape == src.shape and out.names == src.names and out.isnative"));
        // Each aligned struct, at any level, is built by numpy.dtype(..., align=True); packed ones
        // by the converter, which does not call it.
        EXPECT_TRUE(holds(back->get(), c.aligned_call ? "out.base.isalignedstruct" : "not out.base.isalignedstruct"));
        bind("n_aligned", PyRef::steal(PyLong_FromLong(count_aligned(d))).get());
        EXPECT_TRUE(holds(back->get(), "_calls == [{'align': True}] * n_aligned")) << repr(eval("_calls").get());
        // And back again: the same Dtype.
        auto again = dtype::dtype_from_numpy(as_descr(*back));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, d);
        EXPECT_EQ(again->aligned_layout(), d.aligned_layout());
    }
}

TEST(DtypeConversion, PlainDtypeComesBackWithoutSubarray) {
    const Dtype f = from_numpy_ok("np.dtype(('f8', ()))");
    EXPECT_TRUE(f.is_plain());
    PyRef out = to_numpy_ok(f);
    EXPECT_TRUE(holds(out.get(), "out is np.dtype('f8') and out.subdtype is None"));
}

// ---- refusals ----

struct Refusal {
    const char* numpy;
    const char* type;
    const char* message;
};

TEST(DtypeConversion, FromNumpyRefusals) {
    const Refusal cases[] = {
        // The dim check comes before the item-size check.
        {"np.dtype(('u1', (65536,)))", "ValueError",
         "Unsupported dtype: sub-array dimension 65536 exceeds the maximum supported 65535"},
        {"np.dtype(('u1', (2, 70000)))", "ValueError",
         "Unsupported dtype: sub-array dimension 70000 exceeds the maximum supported 65535"},
        {"np.dtype(('f8', (100, 100)))", "ValueError",
         "Unsupported dtype: itemsize 80000 exceeds the maximum supported 65535"},
        {"np.dtype(('c8', (65535,)))", "ValueError",
         "Unsupported dtype: itemsize 524280 exceeds the maximum supported 65535"},
        {"np.dtype('V70000')", "ValueError", "Unsupported dtype: itemsize 70000 exceeds the maximum supported 65535"},
        {"np.dtype(('i4', (1, 1, 1, 1, 1)))", "ValueError", "Unsupported dtype: too many dimensions: 5"},
        {"np.dtype(('i4', (0,)))", "ValueError", "Unsupported dtype shape: Dtype shape has zero elements"},
        {"np.dtype(('i4', (2, 0, 3)))", "ValueError", "Unsupported dtype shape: Dtype shape has zero elements"},
        {"np.dtype(('u1', (256, 256)))", "ValueError", "Unsupported dtype: itemsize 65536 exceeds the maximum "
                                                     "supported 65535"},
        // Kinds the core has no element type for.
        {"np.dtype('M8[ns]')", "ValueError", "Unsupported dtype: dtype('<M8[ns]')"},
        {"np.dtype('m8[s]')", "ValueError", "Unsupported dtype: dtype('<m8[s]')"},
        {"np.dtype('U3')", "ValueError", "Unsupported dtype: dtype('<U3')"},
        {"np.dtype('S3')", "ValueError", "Unsupported dtype: dtype('S3')"},
        {"np.dtype('O')", "ValueError", "Unsupported dtype: dtype('O')"},
        {"np.dtype('V8')", "ValueError", "Unsupported dtype: dtype('V8')"},
        {"np.dtype(('V4', (2,)))", "ValueError", "Unsupported dtype: dtype(('V4', (2,)))"},
        {"np.dtypes.StringDType()", "ValueError", "Unsupported dtype: StringDType()"},
        {"np.dtype(np.longdouble)", "ValueError", "Unsupported float itemsize: 16"},
        {"np.dtype(np.clongdouble)", "ValueError", "Unsupported complex itemsize: 32"},
        // Structs.
        {"np.dtype({'names': ['a'], 'formats': ['i4'], 'offsets': [4], 'itemsize': 8})", "ValueError",
         "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout"},
        {"np.dtype({'names': ['x', 'y'], 'formats': ['i4', 'f8'], 'offsets': [0, 8], 'itemsize': 16})",
         "ValueError", "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout"},
        // Fields are taken in name order, not offset order.
        {"np.dtype({'names': ['a', 'b'], 'formats': ['u1', 'u1'], 'offsets': [1, 0], 'itemsize': 2})",
         "ValueError", "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout"},
        {"np.dtype({'names': ['a'], 'formats': ['u1'], 'itemsize': 4})", "ValueError",
         "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout"},
        {"np.dtype(([('a', 'i4')], (0,)))", "ValueError", "Unsupported struct dtype: Dtype shape has zero elements"},
        // A field's own refusal, not a struct message.
        {"np.dtype([('a', 'i4'), ('t', 'M8[s]')])", "ValueError", "Unsupported dtype: dtype('<M8[s]')"},
        {"np.dtype([('a', [('b', 'U2')])])", "ValueError", "Unsupported dtype: dtype('<U2')"},
        {"np.dtype([('a', 'i4', (0,))])", "ValueError", "Unsupported dtype shape: Dtype shape has zero elements"},
        // Zero-sized elements, at any level.
        {"np.dtype([])", "ValueError",
         "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }"},
        {"np.dtype(([], (3,)))", "ValueError",
         "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [3], itemsize: 0, alignment: 1 }"},
        {"np.dtype([('a', 'i4'), ('e', [])])", "ValueError",
         "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], itemsize: 0, alignment: 1 }"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.numpy);
        PyRef d = eval(c.numpy);
        ASSERT_TRUE(d);
        EXPECT_FALSE(dtype::dtype_from_numpy(descr_of(d)));
        PendingError e = take_error();
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.message, c.message);
    }
}

TEST(DtypeConversion, ToNumpyMismatchAndPassThrough) {
    const Dtype aligned = from_numpy_ok("np.dtype([('x', 'i4'), ('y', 'f8')], align=True)");
    // numpy.dtype is looked up on every call; one giving another layout is caught by the check.
    exec("import numpy\n"
         "_real_dtype = numpy.dtype\n"
         "numpy.dtype = lambda spec, align: _real_dtype([('x', 'i4'), ('y', 'f8')])\n");
    EXPECT_FALSE(dtype::dtype_to_numpy(aligned));
    PendingError e = take_error();
    EXPECT_EQ(e.type, "ValueError");
    EXPECT_EQ(e.message, "numpy dtype itemsize or alignment mismatch: (12, 1) != (16, 8)");

    exec("def _raising(spec, align): raise KeyError('from numpy.dtype')\nnumpy.dtype = _raising");
    EXPECT_FALSE(dtype::dtype_to_numpy(aligned));
    e = take_error();
    EXPECT_EQ(e.type, "KeyError");

    exec("numpy.dtype = lambda spec, align: 'not a dtype'");
    EXPECT_THROW((void)dtype::dtype_to_numpy(aligned), vek::Panic);
    exec("numpy.dtype = _real_dtype");
    EXPECT_TRUE(dtype::dtype_to_numpy(aligned));

    // A field name that is not UTF-8 (possible in an archive) fails in Python's decoder.
    const Dtype bad_name = struct_of({{"\xff", 0, Dtype::scalar(ScalarKind::U8)}}, {}, 1, 1);
    EXPECT_FALSE(dtype::dtype_to_numpy(bad_name));
    EXPECT_EQ(take_error().type, "UnicodeDecodeError");
}

TEST(DtypeConversion, CoreStructsToNumpy) {
    const Dtype& u8 = Dtype::scalar(ScalarKind::U8);
    const Dtype& f32 = Dtype::scalar(ScalarKind::F32);
    Dtype f32x3 = f32;
    ASSERT_TRUE(f32x3.set_shape({3}));
    const Dtype inner = struct_of({{"v", 0, f32x3}, {"flag", 12, u8}}, {}, 16, 4);
    const Dtype outer = struct_of({{"tag", 0, u8}, {"inner", 1, inner}}, {2}, 34, 1);
    PyRef out = to_numpy_ok(outer);
    EXPECT_TRUE(holds(out.get(), "out == np.dtype(({'names': ['tag', 'inner'], 'offsets': [0, 1], 'itemsize': 17, "
                                 "'formats': ['u1', np.dtype([('v', 'f4', (3,)), ('flag', 'u1')], align=True)]}, "
                                 "(2,))) and out.itemsize == 34 and out.alignment == 1 "
                                 "and out.base.fields['inner'][0].alignment == 4"));
}

// ---- byte order ----

TEST(DtypeConversion, NonNativeDescriptorsAndTheirNativeEquivalents) {
    struct Case {
        const char* numpy;
        bool native;
        const char* native_form;  // what descr_native gives (compared with ==)
    };
    const Case cases[] = {
        {"np.dtype('<f8')", true, "np.dtype('f8')"},
        {"np.dtype('u1')", true, "np.dtype('u1')"},
        {"np.dtype('>f8')", false, "np.dtype('f8')"},
        {"np.dtype('>c16')", false, "np.dtype('c16')"},
        {"np.dtype(('>i2', (2, 3)))", false, "np.dtype(('i2', (2, 3)))"},
        {"np.dtype([('a', '<i4'), ('b', 'u1')])", true, "np.dtype([('a', 'i4'), ('b', 'u1')])"},
        {"np.dtype([('a', 'u1'), ('b', '>i4')])", false, "np.dtype([('a', 'u1'), ('b', 'i4')])"},
        {"np.dtype([('a', [('b', ('>f4', (2,)))])], align=True)", false,
         "np.dtype([('a', [('b', ('f4', (2,)))])], align=True)"},
        {"np.dtype(([('a', '>u2')], (3,)))", false, "np.dtype(([('a', 'u2')], (3,)))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.numpy);
        PyRef d = eval(c.numpy);
        auto native = dtype::descr_is_native(descr_of(d));
        ASSERT_TRUE(native);
        EXPECT_EQ(*native, c.native);

        auto converted = dtype::descr_native(descr_of(d));
        ASSERT_TRUE(converted);
        if (c.native) { EXPECT_EQ(converted->get(), d.get()); }
        bind("src", d.get());
        EXPECT_TRUE(holds(converted->get(), std::string("out == ") + c.native_form +
                                                " and out.itemsize == src.itemsize and out.alignment == "
                                                "src.alignment and out.isalignedstruct == src.isalignedstruct"));
        auto again = dtype::descr_is_native(as_descr(*converted));
        ASSERT_TRUE(again);
        EXPECT_TRUE(*again);
        // The core dtype does not depend on the byte order.
        EXPECT_EQ(from_numpy_ok(c.numpy), from_numpy_ok(c.native_form));
    }
}

TEST(DtypeConversion, DescrFromAny) {
    for (const char* expr : {"'float32'", "np.float32", "np.dtype('float32')", "'<f4'", "'>f4'"}) {
        SCOPED_TRACE(expr);
        PyRef obj = eval(expr);
        auto d = dtype::numpy_descr_from_any(obj.get());
        ASSERT_TRUE(d);
        EXPECT_TRUE(holds(d->get(), "out == np.dtype('float32') and out.isnative"));
        // Native arguments give NumPy's own descriptor back.
        if (expr[1] != '>') { EXPECT_TRUE(holds(d->get(), "out is np.dtype('float32')")); }
    }
    // A big-endian argument describes the bytes the core writes: native ones.
    PyRef be = eval("'>f8'");
    auto d = dtype::numpy_descr_from_any(be.get());
    ASSERT_TRUE(d);
    EXPECT_TRUE(holds(d->get(), "list(np.frombuffer(np.array([1.5, -2.0]).tobytes(), dtype=out)) == [1.5, -2.0]"));

    EXPECT_FALSE(dtype::numpy_descr_from_any(Py_None));
    PendingError e = take_error();
    EXPECT_EQ(e.type, "TypeError");
    EXPECT_EQ(e.message, "dtype must be a dtype-like object, not None");

    PyRef junk = eval("'no such dtype'");
    EXPECT_FALSE(dtype::numpy_descr_from_any(junk.get()));
    EXPECT_EQ(take_error().type, "TypeError");
}

// ---- nesting ----

TEST(DtypeConversion, NestingIsBounded) {
    const std::string too_deep =
        fmt::format("Unsupported struct dtype: fields nested deeper than {} levels", dtype::DTYPE_NESTING_MAX);
    exec("def _nest(levels, leaf='i4'):\n"
         "    d = np.dtype(leaf)\n"
         "    for _ in range(levels): d = np.dtype([('a', d)])\n"
         "    return d\n");
    const std::string at_limit = fmt::format("_nest({})", dtype::DTYPE_NESTING_MAX);
    const Dtype deepest = from_numpy_ok(at_limit);
    PyRef back = to_numpy_ok(deepest);
    bind("src", eval(at_limit).get());
    EXPECT_TRUE(holds(back.get(), "out == src"));

    for (int levels : {dtype::DTYPE_NESTING_MAX + 1, 100000}) {
        SCOPED_TRACE(levels);
        PyRef d = eval(fmt::format("_nest({}, '>i4')", levels));
        ASSERT_TRUE(d);
        EXPECT_FALSE(dtype::dtype_from_numpy(descr_of(d)));
        EXPECT_EQ(take_error().message, too_deep);
        EXPECT_FALSE(dtype::descr_is_native(descr_of(d)));
        EXPECT_EQ(take_error().message, too_deep);
        EXPECT_FALSE(dtype::descr_native(descr_of(d)));
        EXPECT_EQ(take_error().message, too_deep);
    }

    // A core dtype nested one level deeper than NumPy descriptors may be.
    Dtype d = Dtype::scalar(ScalarKind::I32);
    for (int i = 0; i < dtype::DTYPE_NESTING_MAX + 1; ++i) d = struct_of({{"a", 0, d}}, {}, 4, 4);
    EXPECT_FALSE(dtype::dtype_to_numpy(d));
    PendingError e = take_error();
    EXPECT_EQ(e.type, "ValueError");
    EXPECT_EQ(e.message, too_deep);
}

}  // namespace
