// The formula column over in-memory columns: its chunk, the names and types of its formula, the
// conversions of its inputs, the grammar it chooses, cycles, blocks and its level-of-detail copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/byte_io.h"
#include "core/result_codes.h"
#include "dynamic_metadata_test_support.h"
#include "formula/dynamic_metadata_container.h"
#include "formula_test_support.h"

namespace {

using Column = ZubPCDynamicMetaDataContainer;
using Header = ZubPCDynamicMetaDataContainerChunkHeader;
using zubtest::MemoryColumn;
using zubtest::MemorySource;

std::unique_ptr<Column> MakeColumn(ZubPCDynamicMetaDataSource* source, const std::string& name, Column::MetaType type,
                                   const std::string& formula, const std::string& types) {
    auto c = std::make_unique<Column>(source);
    Header h;
    h.valueSize = Column::GetMetaTypeSize(type);
    h.nameLength = static_cast<uint16_t>(name.size());
    h.formulaLength = static_cast<uint16_t>(formula.size());
    h.metaType = type;
    h.typeListLength = static_cast<uint16_t>(types.size());
    EXPECT_EQ(c->Load(h, name.c_str(), formula.c_str(), types.c_str()), S_OK) << name;
    return c;
}

template <typename T>
HRESULT ReadValues(Column& c, uint64_t first, uint64_t count, std::vector<T>& out) {
    out.assign(count, T(0));
    c.Seek(first);
    return c.Read(out.data(), count);
}

std::vector<uint8_t> ChunkBytes(const Header& h, const std::string& name, const std::string& formula,
                                const std::string& types) {
    zubpc::ByteWriter w;
    h.Write(w);
    w.Bytes(name.data(), name.size());
    w.Bytes(formula.data(), formula.size());
    w.Bytes(types.data(), types.size());
    return w.Take();
}

Header HeaderOf(uint16_t valueSize, uint16_t type, const std::string& name, const std::string& formula,
                const std::string& types) {
    Header h;
    h.valueSize = valueSize;
    h.nameLength = static_cast<uint16_t>(name.size());
    h.formulaLength = static_cast<uint16_t>(formula.size());
    h.metaType = type;
    h.typeListLength = static_cast<uint16_t>(types.size());
    return h;
}

// ---- chunk ----------------------------------------------------------------------------------------

TEST(DynamicMetaDataChunk, LoadRefusesDamagedChunksAndKeepsWhatItHad) {
    const std::vector<uint8_t> good = ChunkBytes(HeaderOf(4, Column::FLOAT, "H", "A * 2", "int"), "H", "A * 2", "int");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        HRESULT expected;
    };
    std::vector<Case> cases = {
        {"meta type 8", ChunkBytes(HeaderOf(4, 8, "N", "1", ""), "N", "1", ""), ZUBPCCONTAINER_E_INVALID_DATA_TYPE},
        {"unsigned values", ChunkBytes(HeaderOf(4, Column::UNSIGNED, "N", "1", ""), "N", "1", ""),
         ZUBPCCONTAINER_E_BAD_METADATA_SIZE},
        {"uchar values", ChunkBytes(HeaderOf(1, Column::UCHAR, "N", "1", ""), "N", "1", ""),
         ZUBPCCONTAINER_E_BAD_METADATA_SIZE},
        {"a value size not the type's", ChunkBytes(HeaderOf(8, Column::FLOAT, "N", "1", ""), "N", "1", ""),
         ZUBPCCONTAINER_E_BAD_METADATA_SIZE},
        {"a value size of 0", ChunkBytes(HeaderOf(0, Column::INT, "N", "1", ""), "N", "1", ""),
         ZUBPCCONTAINER_E_BAD_METADATA_SIZE},
        {"texts longer than the chunk", std::vector<uint8_t>(good.begin(), good.end() - 1), ZUBPCCONTAINER_E_INVALID_CHUNK},
        {"a huge formula length", ChunkBytes(HeaderOf(4, Column::FLOAT, "N", std::string(65535, 'x'), ""), "N", "", ""),
         ZUBPCCONTAINER_E_INVALID_CHUNK},
    };
    Column c(nullptr);
    ASSERT_EQ(c.LoadFromChunk(good.data(), static_cast<uint32_t>(good.size())), S_OK);
    EXPECT_EQ(c.LoadFromChunk(nullptr, 100), ZUBPCCONTAINER_E_NULL_CHUNK);
    for (uint32_t size = 0; size < Header::SIZE; ++size)
        EXPECT_EQ(c.LoadFromChunk(good.data(), size), ZUBPCCONTAINER_E_INVALID_CHUNK) << size;
    for (const Case& k : cases) {
        EXPECT_EQ(c.LoadFromChunk(k.bytes.data(), static_cast<uint32_t>(k.bytes.size())), k.expected) << k.what;
        EXPECT_EQ(c.GetNameString(), "H") << k.what;
        EXPECT_EQ(c.GetFormula(), "A * 2") << k.what;
        EXPECT_EQ(c.GetInvolvedMetas(), "int") << k.what;
        EXPECT_EQ(c.GetDataSize(), 4u) << k.what;
    }
}

TEST(DynamicMetaDataChunk, SavesWhatItLoaded) {
    const std::vector<uint8_t> chunk =
        ChunkBytes(HeaderOf(8, Column::DOUBLE, "Height", "sqrt(x)", "float"), "Height", "sqrt(x)", "float");
    Column c(nullptr);
    ASSERT_EQ(c.LoadFromChunk(chunk.data(), static_cast<uint32_t>(chunk.size())), S_OK);
    EXPECT_EQ(c.GetChunkSize(), 10u + 6 + 7 + 5);
    EXPECT_EQ(c.GetMetaType(), Column::DOUBLE);
    std::vector<uint8_t> saved(c.GetChunkSize());
    EXPECT_EQ(c.SaveToChunk(nullptr, 100), ZUBPCCONTAINER_E_NULL_CHUNK);
    EXPECT_EQ(c.SaveToChunk(saved.data(), c.GetChunkSize() - 1), ZUBPCCONTAINER_E_INVALID_CHUNK);
    ASSERT_EQ(c.SaveToChunk(saved.data(), static_cast<uint32_t>(saved.size())), S_OK);
    EXPECT_EQ(saved, chunk);
    // Empty texts are kept empty: a saved chunk always describes what the column holds.
    const std::vector<uint8_t> bare = ChunkBytes(HeaderOf(2, Column::SHORT, "S", "", ""), "S", "", "");
    ASSERT_EQ(c.LoadFromChunk(bare.data(), static_cast<uint32_t>(bare.size())), S_OK);
    EXPECT_EQ(c.GetFormula(), "");
    EXPECT_EQ(c.GetChunkSize(), 11u);
    // A registration's texts are taken up to the header's lengths, and never past their ends.
    Column d(nullptr);
    ASSERT_EQ(d.Load(HeaderOf(4, Column::INT, "NameLonger", "A + 1", "int int"), "Name", "A + 1 and more", "int int"),
              S_OK);
    EXPECT_EQ(d.GetNameString(), "Name");
    EXPECT_EQ(d.GetFormula(), "A + 1");
    EXPECT_EQ(d.Load(HeaderOf(4, Column::UCHAR, "N", "", ""), "N", nullptr, nullptr), ZUBPCCONTAINER_E_BAD_METADATA_SIZE);
    EXPECT_EQ(d.GetNameString(), "Name");
}

TEST(DynamicMetaDataContainer, MetaTypesTheirWordsAndSizes) {
    const struct {
        uint16_t value;
        const char* word;
        uint16_t size;
    } types[] = {{0, "uchar", 1}, {1, "char", 1}, {2, "ushort", 2}, {3, "short", 2},
                 {4, "unsigned", 4}, {5, "int", 4}, {6, "float", 4}, {7, "double", 8}};
    for (const auto& t : types) {
        Column::MetaType type;
        ASSERT_EQ(Column::GetMetaType(t.value, type), S_OK);
        EXPECT_EQ(type, t.value);
        EXPECT_EQ(Column::GetMetaTypeSize(t.value), t.size);
        ASSERT_TRUE(Column::GetMetaTypeOfWord(t.word, type));
        EXPECT_EQ(type, t.value);
    }
    Column::MetaType type;
    EXPECT_EQ(Column::GetMetaType(8, type), ZUBPCCONTAINER_E_INVALID_DATA_TYPE);
    EXPECT_EQ(Column::GetMetaTypeSize(8), 0u);
    EXPECT_FALSE(Column::GetMetaTypeOfWord("Float", type));
    EXPECT_FALSE(Column::GetMetaTypeOfWord("long", type));
    const Column c(nullptr);
    EXPECT_FALSE(c.IsSimpleParse({}));
    EXPECT_FALSE(c.IsSimpleParse({Column::FLOAT, Column::DOUBLE}));
    EXPECT_TRUE(c.IsSimpleParse({Column::FLOAT, Column::INT}));
    EXPECT_TRUE(c.IsSimpleParse({Column::UCHAR}));
}

TEST(DynamicMetaDataContainer, FixedAnswersAndReadChecks) {
    MemorySource source;
    auto c = MakeColumn(&source, "H", Column::FLOAT, "1", "");
    float value = 0;
    EXPECT_EQ(c->MergeWith(*c), S_FALSE);
    EXPECT_EQ(c->Initialize(10, nullptr), S_FALSE);
    EXPECT_EQ(c->Write(&value, 1), S_FALSE);
    EXPECT_EQ(c->Flush(), S_FALSE);
    EXPECT_EQ(c->ReadAsync(&value, 1), ZUBPCCONTAINER_E_NOTIMPL);
    EXPECT_EQ(c->WaitAsyncRead(), ZUBPCCONTAINER_E_NOTIMPL);
    EXPECT_EQ(c->Read(nullptr, 1), ZUBPCCONTAINER_E_INVALID_BUFFER);
    EXPECT_EQ(MakeColumn(nullptr, "H", Column::FLOAT, "1", "")->Read(&value, 1), ZUBPCCONTAINER_E_INVALID_POINT_CLOUD);
    EXPECT_EQ(MakeColumn(&source, "H", Column::FLOAT, "", "")->Read(&value, 1), ZUBPCCONTAINER_E_INVALID_FORMULA);
    c->Seek(~uint64_t{0});
    EXPECT_EQ(c->Read(&value, 2), ZUBPCCONTAINER_E_INVALIDARG);
    // A constant formula needs no type list.
    c->Seek(0);
    ASSERT_EQ(c->Read(&value, 1), S_OK);
    EXPECT_EQ(value, 1.f);
}

TEST(DynamicMetaDataContainer, FindsTheAttributeNamesOfItsFormula) {
    MemorySource source;
    for (const char* name : {"A", "B", "Intensity", "x2"}) source.Add(MemoryColumn::Of<float>(name, {1}));
    const struct {
        const char* formula;
        std::vector<std::string> names;
    } cases[] = {
        {"A * 2", {"A"}},
        {"max(A,B)", {"A", "B"}},
        {"A>B?B:A", {"A", "B"}},
        {"if(A>=B){B}else{A}", {"A", "B"}},
        {"A\tB\nIntensity\rA", {"A", "B", "Intensity"}},
        {"B + A + B - A", {"B", "A"}},
        {"DEF_POSITION_Z * 2 + DEF_POSITION_X", {"DEF_POSITION_Z", "DEF_POSITION_X"}},
        {"a * 2 + AB + sin(x2) + 2.5", {"x2"}},  // exact matches only; numbers and functions are skipped
        {"!A==B", {"A", "B"}},
    };
    for (const auto& k : cases) {
        auto c = MakeColumn(&source, "H", Column::FLOAT, k.formula, "float");
        std::vector<std::string> names = {"stale"};
        ASSERT_EQ(c->ExtractMetaDatasInFormula(names), S_OK) << k.formula;
        EXPECT_EQ(names, k.names) << k.formula;
    }
    std::vector<std::string> names;
    EXPECT_EQ(MakeColumn(&source, "H", Column::FLOAT, "", "")->ExtractMetaDatasInFormula(names),
              ZUBPCCONTAINER_E_INVALID_FORMULA);
    EXPECT_EQ(MakeColumn(nullptr, "H", Column::FLOAT, "A", "")->ExtractMetaDatasInFormula(names),
              ZUBPCCONTAINER_E_INVALID_POINT_CLOUD);
    Column sizeless(&source);
    const std::vector<uint8_t> chunk = ChunkBytes(HeaderOf(4, Column::FLOAT, "H", "A", ""), "H", "A", "");
    ASSERT_EQ(sizeless.LoadFromChunk(chunk.data(), static_cast<uint32_t>(chunk.size())), S_OK);
    std::vector<Column::MetaType> types;
    EXPECT_EQ(sizeless.ExtractMetaDatasTypes(types), ZUBPCCONTAINER_E_METADATA_NOT_FOUND);
    auto typed = MakeColumn(&source, "H", Column::FLOAT, "A", " int  float\tdouble bogus short ");
    ASSERT_EQ(typed->ExtractMetaDatasTypes(types), S_OK);
    EXPECT_EQ(types, (std::vector<Column::MetaType>{Column::INT, Column::FLOAT, Column::DOUBLE, Column::UCHAR, Column::SHORT}));
}

// ---- reading --------------------------------------------------------------------------------------

// The formula "A" over one value of the given stored type, read by a column of each value type.
template <typename S>
void AddValue(MemorySource& source, S value) {
    source.columns.clear();
    source.Add(MemoryColumn::Of<S>("A", {value}));
}

template <typename T>
T ReadOne(MemorySource& source, Column::MetaType type, const char* word) {
    auto c = MakeColumn(&source, "H", type, "A", word);
    std::vector<T> out;
    EXPECT_EQ(ReadValues(*c, 0, 1, out), S_OK) << word;
    return out[0];
}

TEST(DynamicMetaDataContainer, ConvertsEachInputTypeToTheEvaluationType) {
    MemorySource s;
    const int32_t intMin = std::numeric_limits<int32_t>::min();
    // uchar, char, ushort, short: by value; unsigned and int keep their 32 (or low 16) bits.
    AddValue<uint8_t>(s, 200);
    EXPECT_EQ(ReadOne<int16_t>(s, Column::SHORT, "uchar"), 200);
    EXPECT_EQ(ReadOne<float>(s, Column::FLOAT, "uchar"), 200.f);
    AddValue<int8_t>(s, -5);
    EXPECT_EQ(ReadOne<int16_t>(s, Column::SHORT, "char"), -5);
    EXPECT_EQ(ReadOne<int32_t>(s, Column::INT, "char"), -5);
    EXPECT_EQ(ReadOne<double>(s, Column::DOUBLE, "char"), -5.0);
    AddValue<uint16_t>(s, 65535);
    EXPECT_EQ(ReadOne<int16_t>(s, Column::SHORT, "ushort"), -1);
    EXPECT_EQ(ReadOne<int32_t>(s, Column::INT, "ushort"), 65535);
    AddValue<int16_t>(s, -300);
    EXPECT_EQ(ReadOne<int32_t>(s, Column::INT, "short"), -300);
    EXPECT_EQ(ReadOne<float>(s, Column::FLOAT, "short"), -300.f);
    AddValue<uint32_t>(s, 4294967295u);
    EXPECT_EQ(ReadOne<int32_t>(s, Column::INT, "unsigned"), -1);
    EXPECT_EQ(ReadOne<int16_t>(s, Column::SHORT, "unsigned"), -1);
    EXPECT_EQ(ReadOne<double>(s, Column::DOUBLE, "unsigned"), 4294967295.0);
    EXPECT_EQ(ReadOne<float>(s, Column::FLOAT, "unsigned"), 4294967296.f);
    AddValue<int32_t>(s, 65537);
    EXPECT_EQ(ReadOne<int16_t>(s, Column::SHORT, "int"), 1);
    EXPECT_EQ(ReadOne<double>(s, Column::DOUBLE, "int"), 65537.0);
    // Reals are truncated toward zero; out of the 32-bit range (and NaN) they give the smallest int.
    AddValue<float>(s, -2.75f);
    EXPECT_EQ(ReadOne<int32_t>(s, Column::INT, "float"), -2);
    EXPECT_EQ(ReadOne<int16_t>(s, Column::SHORT, "float"), -2);
    EXPECT_EQ(ReadOne<double>(s, Column::DOUBLE, "float"), -2.75);
    AddValue<double>(s, 70000.9);
    EXPECT_EQ(ReadOne<int32_t>(s, Column::INT, "double"), 70000);
    EXPECT_EQ(ReadOne<int16_t>(s, Column::SHORT, "double"), 4464);  // 70000's low 16 bits
    AddValue<double>(s, 3e10);
    EXPECT_EQ(ReadOne<int32_t>(s, Column::INT, "double"), intMin);
    EXPECT_EQ(ReadOne<int16_t>(s, Column::SHORT, "double"), 0);
    AddValue<double>(s, std::nan(""));
    EXPECT_EQ(ReadOne<int32_t>(s, Column::INT, "double"), intMin);
    AddValue<double>(s, 1e300);
    EXPECT_EQ(ReadOne<float>(s, Column::FLOAT, "double"), std::numeric_limits<float>::infinity());
    AddValue<double>(s, 0.1);
    EXPECT_EQ(ReadOne<float>(s, Column::FLOAT, "double"), 0.1f);
}

TEST(DynamicMetaDataContainer, ChoosesTheGrammarFromItsTypes) {
    MemorySource s;
    s.Add(MemoryColumn::Of<float>("F", {7.5f}));
    s.Add(MemoryColumn::Of<int32_t>("I", {7}));
    s.Add(MemoryColumn::Of<double>("D", {2.0}));
    const struct {
        Column::MetaType type;
        const char* formula;
        const char* types;
        double expected;
    } cases[] = {
        {Column::FLOAT, "F ** 2", "float", 56.25},           // all real: the full grammar
        {Column::DOUBLE, "D ** 2 + pi * 0", "double", 4},    // with its constants
        {Column::FLOAT, "F + I ** 2", "float int", 14.5},    // an int among them: simple, no power
        {Column::DOUBLE, "I / 2", "int", 3.5},               // simple over doubles
        {Column::INT, "F / 2", "float", 3},                  // an int column: always its own simple grammar
        {Column::INT, "F * 1.5", "float", 7},                // whose literal 1.5 reads 1
        {Column::SHORT, "F + D", "float double", 9},
        {Column::FLOAT, "2 ** 3", "", 8},                    // no names: the full grammar
    };
    for (const auto& k : cases) {
        auto c = MakeColumn(&s, "H", k.type, k.formula, k.types);
        double got = 0;
        if (k.type == Column::FLOAT) {
            std::vector<float> v;
            ASSERT_EQ(ReadValues(*c, 0, 1, v), S_OK) << k.formula;
            got = v[0];
        } else if (k.type == Column::DOUBLE) {
            std::vector<double> v;
            ASSERT_EQ(ReadValues(*c, 0, 1, v), S_OK) << k.formula;
            got = v[0];
        } else if (k.type == Column::INT) {
            std::vector<int32_t> v;
            ASSERT_EQ(ReadValues(*c, 0, 1, v), S_OK) << k.formula;
            got = v[0];
        } else {
            std::vector<int16_t> v;
            ASSERT_EQ(ReadValues(*c, 0, 1, v), S_OK) << k.formula;
            got = v[0];
        }
        EXPECT_EQ(got, k.expected) << k.formula;
    }
}

TEST(DynamicMetaDataContainer, RefusesInputsItCannotRead) {
    MemorySource s;
    s.Add(MemoryColumn::Of<float>("A", {1, 2}));
    s.Add(MemoryColumn::Of<float>("B", {3, 4}));
    const struct {
        const char* what;
        const char* formula;
        const char* types;
        HRESULT expected;
    } cases[] = {
        {"a listed type of another size", "A * 2", "double", ZUBPCCONTAINER_E_BAD_METADATA_SIZE},
        {"an unknown type word (uchar)", "A * 2", "real", ZUBPCCONTAINER_E_BAD_METADATA_SIZE},
        {"fewer types than names", "A + B", "float", ZUBPCCONTAINER_E_METADATA_NOT_FOUND},
        {"no type list", "A + B", "", ZUBPCCONTAINER_E_METADATA_NOT_FOUND},
        {"no positions", "DEF_POSITION_X", "float", ZUBPCCONTAINER_E_METADATA_NOT_FOUND},
        {"past the column's end", "A + B", "float float", ZUBPCCONTAINER_E_READ_FAIL},
    };
    for (const auto& k : cases) {
        auto c = MakeColumn(&s, "H", Column::FLOAT, k.formula, k.types);
        std::vector<float> out;
        EXPECT_EQ(ReadValues(*c, 0, 3, out), k.expected) << k.what;
    }
    // Without levels of detail, or without the attribute in them, a copy reads nothing.
    std::unique_ptr<ZubPCMetaDataContainer> copy(MakeColumn(&s, "H", Column::FLOAT, "A", "float")->CreateLODMetadataContainer(0));
    float value = 0;
    EXPECT_EQ(copy->Read(&value, 1), ZUBPCCONTAINER_E_NO_LOD_NODE_CACHE);
    s.hasLOD = true;
    EXPECT_EQ(copy->Read(&value, 1), ZUBPCCONTAINER_E_METADATA_NOT_FOUND);
}

TEST(DynamicMetaDataContainer, ReadsPositionComponents) {
    MemorySource s;
    s.Add(MemoryColumn::Of<float>("DEF_POSITION", {1, 2, 3, 4, 5, 6}, 3));
    auto f = MakeColumn(&s, "H", Column::FLOAT, "DEF_POSITION_Z * 100 + DEF_POSITION_Y * 10 + DEF_POSITION_X",
                        "float float float");
    std::vector<float> out;
    ASSERT_EQ(ReadValues(*f, 0, 2, out), S_OK);
    EXPECT_EQ(out, (std::vector<float>{321, 654}));
    EXPECT_EQ(ReadValues(*MakeColumn(&s, "H", Column::FLOAT, "DEF_POSITION_X", "double"), 0, 2, out),
              ZUBPCCONTAINER_E_BAD_METADATA_SIZE);
    s.columns.clear();
    s.Add(MemoryColumn::Of<double>("DEF_POSITION", {1.5, 2.5, 3.5}, 3));
    std::vector<double> d;
    ASSERT_EQ(ReadValues(*MakeColumn(&s, "H", Column::DOUBLE, "DEF_POSITION_Y", "double"), 0, 1, d), S_OK);
    EXPECT_EQ(d[0], 2.5);
}

TEST(DynamicMetaDataContainer, RefusesFormulasThatReachThemselves) {
    MemorySource s;
    s.Add(MemoryColumn::Of<float>("A", {1, 2}));
    s.Add(MakeColumn(&s, "Self", Column::FLOAT, "Self + 1", "float"));
    s.Add(MakeColumn(&s, "P", Column::FLOAT, "Q + 1", "float"));
    s.Add(MakeColumn(&s, "Q", Column::FLOAT, "P * 2", "float"));
    // A chain of formula columns that ends in a stored one is read through.
    s.Add(MakeColumn(&s, "C0", Column::FLOAT, "A * 2", "float"));
    for (int i = 1; i < 40; ++i)
        s.Add(MakeColumn(&s, "C" + std::to_string(i), Column::FLOAT, "C" + std::to_string(i - 1) + " + 1", "float"));
    std::vector<float> out;
    for (const char* name : {"Self", "P", "Q"})
        EXPECT_EQ(ReadValues(*static_cast<Column*>(s.FindMetaDataContainer(name)), 0, 2, out),
                  ZUBPCCONTAINER_E_INVALID_FORMULA)
            << name;
    ASSERT_EQ(ReadValues(*static_cast<Column*>(s.FindMetaDataContainer("C20")), 0, 2, out), S_OK);
    EXPECT_EQ(out, (std::vector<float>{22, 24}));
    // Deeper than the nesting bound, the read is refused rather than recursed into.
    EXPECT_EQ(ReadValues(*static_cast<Column*>(s.FindMetaDataContainer("C39")), 0, 2, out),
              ZUBPCCONTAINER_E_INVALID_FORMULA);
}

TEST(DynamicMetaDataContainer, ReadsInBlocksFromItsPositionThroughItsOwnReaders) {
    constexpr uint32_t n = 150000;
    std::vector<int32_t> a(n), b(n);
    for (uint32_t i = 0; i < n; ++i) {
        a[i] = static_cast<int32_t>(i);
        b[i] = static_cast<int32_t>(i % 7);
    }
    MemorySource s;
    s.Add(MemoryColumn::Of<int32_t>("A", a));
    s.Add(MemoryColumn::Of<int32_t>("B", b));
    s.FindMetaDataContainer("A")->Seek(12345);
    auto c = MakeColumn(&s, "H", Column::INT, "A * 2 - B", "int int");
    std::vector<int32_t> out;
    ASSERT_EQ(ReadValues(*c, 1000, n - 1000, out), S_OK);
    for (uint32_t i = 0; i < n - 1000; ++i) ASSERT_EQ(out[i], 2 * a[i + 1000] - b[i + 1000]) << i;
    EXPECT_EQ(c->Tell(), 1000u);                              // a read does not move the column
    EXPECT_EQ(s.FindMetaDataContainer("A")->Tell(), 12345u);  // nor the cloud's columns
    EXPECT_EQ(ReadValues(*c, 1000, n, out), ZUBPCCONTAINER_E_READ_FAIL);
}

// Reading gives what parsing the formula for each point with that point's values gives.
template <typename T, bool Full, typename V>
void CheckReadAgainstParse(MemorySource& s, Column::MetaType type, const std::vector<std::string>& formulas,
                           const char* types, const std::vector<std::string>& names, const std::vector<V>& first,
                           const std::vector<V>& second) {
    for (const std::string& f : formulas) {
        auto c = MakeColumn(&s, "H", type, f, types);
        std::vector<T> out;
        ASSERT_EQ(ReadValues(*c, 0, first.size(), out), S_OK) << f;
        for (size_t i = 0; i < first.size(); ++i) {
            T expected = 0;
            ASSERT_EQ((zubtest::ParseWith<T, Full>(f, names, {static_cast<T>(first[i]), static_cast<T>(second[i])}, expected)), S_OK);
            ASSERT_EQ(std::memcmp(&expected, &out[i], sizeof(T)), 0) << f << " at " << i;
        }
    }
}

TEST(DynamicMetaDataContainer, ReadGivesWhatParsingEachPointGives) {
    constexpr uint32_t n = 3000;
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-100, 100);
    std::uniform_int_distribution<int32_t> k(-40000, 40000);
    std::vector<float> x(n), y(n);
    std::vector<int32_t> i(n), j(n);
    for (uint32_t p = 0; p < n; ++p) {
        x[p] = u(gen), y[p] = p % 10 ? u(gen) : std::nanf("");
        i[p] = k(gen), j[p] = p % 13 ? k(gen) : 0;
    }
    MemorySource s;
    s.Add(MemoryColumn::Of<float>("x", x));
    s.Add(MemoryColumn::Of<float>("y", y));
    s.Add(MemoryColumn::Of<int32_t>("I", i));
    s.Add(MemoryColumn::Of<int32_t>("J", j));
    const std::vector<std::string> real = {"sqrt(x**2 + y**2)", "max(x, y) - min(x, y)", "if (x > y) {x} else {y / 3}",
                                           "atan2(y, x) * 180 / pi", "x > y ? floor(x) : -ceil(y)", "x + 2 garbage"};
    const std::vector<std::string> integer = {"if (I > 100) {I} else {0}", "I * J - I / J", "max(I, J) - min(I, J)",
                                              "I > J ? I : -J"};
    CheckReadAgainstParse<double, true>(s, Column::DOUBLE, real, "float float", {"x", "y"}, x, y);
    CheckReadAgainstParse<float, true>(s, Column::FLOAT, real, "float float", {"x", "y"}, x, y);
    CheckReadAgainstParse<int32_t, false>(s, Column::INT, integer, "int int", {"I", "J"}, i, j);
    CheckReadAgainstParse<int16_t, false>(s, Column::SHORT, integer, "int int", {"I", "J"}, i, j);
}

TEST(DynamicMetaDataContainer, AFormulaThatDoesNotParseIsReportedOnce) {
    MemorySource s;
    s.Add(MemoryColumn::Of<float>("A", std::vector<float>(100000, 1.f)));
    auto c = MakeColumn(&s, "H", Column::FLOAT, "A + (", "float");
    std::vector<float> out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadValues(*c, 0, 100000, out), S_OK);  // "A" is a formula; the rest is left unread
    auto bad = MakeColumn(&s, "H", Column::FLOAT, "(A + ", "float");
    EXPECT_EQ(ReadValues(*bad, 0, 100000, out), ZUBPCCONTAINER_E_INVALID_FORMULA);
    EXPECT_EQ(ReadValues(*bad, 0, 0, out), S_OK);  // no point, nothing evaluated
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(A + \n");
}

TEST(DynamicMetaDataContainer, LevelOfDetailCopyReadsTheLevelsOfDetail) {
    MemorySource s;
    s.Add(MemoryColumn::Of<float>("A", {1, 2, 3}));
    s.lod["A"] = MemoryColumn::Of<float>("A_LOD_3", {10, 20});
    s.hasLOD = true;
    auto c = MakeColumn(&s, "H", Column::FLOAT, "A * 2", "float");
    c->Seek(2);
    std::unique_ptr<ZubPCMetaDataContainer> copy(c->CreateLODMetadataContainer(3));
    ASSERT_NE(copy, nullptr);
    auto* lod = dynamic_cast<Column*>(copy.get());
    ASSERT_NE(lod, nullptr);
    EXPECT_EQ(lod->GetNameString(), "H_LOD_3");
    EXPECT_EQ(lod->GetChunkType(), zubpc::CHUNK_NONE);
    EXPECT_TRUE(lod->IsLODCopy());
    EXPECT_FALSE(c->IsLODCopy());
    EXPECT_EQ(lod->GetFormula(), "A * 2");
    EXPECT_EQ(lod->GetInvolvedMetas(), "float");
    EXPECT_EQ(lod->GetDataSize(), 4u);
    std::vector<float> out;
    ASSERT_EQ(ReadValues(*lod, 0, 2, out), S_OK);
    EXPECT_EQ(out, (std::vector<float>{20, 40}));
    ASSERT_EQ(ReadValues(*c, 0, 3, out), S_OK);
    EXPECT_EQ(out, (std::vector<float>{2, 4, 6}));
    float two[2] = {};
    ASSERT_EQ(lod->ReadMetadata("A", 0, 2, two), S_OK);
    EXPECT_EQ(two[1], 20.f);
    ASSERT_EQ(c->ReadMetadata("A", 1, 2, two), S_OK);
    EXPECT_EQ(two[1], 3.f);
    EXPECT_EQ(c->ReadMetadata("Nope", 0, 1, two), ZUBPCCONTAINER_E_METADATA_NOT_FOUND);
    std::unique_ptr<ZubPCContainer> clone(lod->Clone());
    EXPECT_TRUE(dynamic_cast<Column*>(clone.get())->IsLODCopy());
}

}  // namespace
