/*
 * Checks how an order count is read from the portal's JSON answers and how that reading becomes
 * the outcome of one period. Tables of answers go through read_order_count, and some tests also
 * run a second, plain reader from the tests' support code that has to agree. The rule behind the
 * tables is that a count comes whole from the top-level "records" member or is absent, so a
 * failure never passes for 0. Further tests cut, corrupt and enlarge answers, and the last one
 * covers judge_answer, where the HTTP status and the way the transfer ended also decide.
 */
#include "portal/order_count_answer.h"

#include "tests/support/address_space_limit.h"
#include "tests/support/large_answers.h"
#include "tests/support/plain_order_count_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <random>
#include <ostream>
#include <utility>
#include <vector>

namespace {

// Stands for a failed reading in the tables. It compares unequal to 0, so an answer that says zero
// orders and one that could not be read stay apart.
constexpr std::optional<std::int32_t> unread = std::nullopt;

struct AnswerCase {
    // Becomes the test's name through the lambda that closes each table, so it has to be unique
    // within its table and made of letters, digits and underscores, or GoogleTest rejects it.
    const char* what;
    // Carries its own length, because some answers contain a zero byte. ZeroByteAfterTheJson
    // passes 23: 15 bytes of JSON, the zero byte and 7 bytes of garbage. Made from the literal
    // alone, the array would end at the zero byte and the case would test nothing special.
    QByteArray answer;
    std::optional<std::int32_t> count; // unread: the period is a failure
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AnswerCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.what;
}

// The plain TEST cases further down use the same suite name. The two do not clash, since
// parameterized tests are registered under their prefix, as in Answers/ReadOrderCount.
class ReadOrderCount : public ::testing::TestWithParam<AnswerCase> {};

// Both readers are held against the table and not merely against each other, so a mistake that
// they share still fails.
TEST_P(ReadOrderCount, CountsRecordsReadWholeAndNothingElse)
{
    // Some answers are longer than 100000 bytes, so a failure message shows the first 200 only.
    EXPECT_EQ(read_order_count(GetParam().answer).count, GetParam().count)
        << GetParam().answer.left(200).toStdString();
    // The tests' own reading agrees.
    EXPECT_EQ(vex_test::read_order_count_plainly(GetParam().answer).count, GetParam().count)
        << GetParam().answer.left(200).toStdString();
}

// Makes empty arrays nested to the given depth: 3 gives [[[]]]. As the value of "rows" they lie
// inside the answer's object, so a depth of 999 reaches level 1000, which is still read, while a
// depth of 1000 reaches level 1001 and stops the reading.
QByteArray deep_nesting(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// The top-level object holds the "rows" member, one level down.
constexpr int deepest_rows_allowed = 999;

// A number is cut toward zero and held at INT_MAX: 13.9 gives 13, -1e-7 gives 0, 2e20 gives
// INT_MAX, but -3.9 becomes -3 and is no count. A string is read as blanks, an optional plus and
// digits, and the rest is ignored, so "2e20" in quotes gives 2. A string counts at its closing
// quote, a number only when something after it shows its end. Faults after a whole value do no
// harm, faults before it do, and a later "records" replaces an earlier one, even with null.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadOrderCount,
    ::testing::Values(
        AnswerCase{"StringRecords", R"({"total":"1","records":"13","page":"1","rows":[]})", 13},
        AnswerCase{"NumberRecords", R"({"total":"1","records":13,"page":"1","rows":[]})", 13},
        AnswerCase{"RecordsLast", R"({"rows":[{"id":"a","passCount":3}],"records":"21"})", 21},
        AnswerCase{"FractionString", R"({"records":"13.9"})", 13},
        AnswerCase{"FractionNumber", R"({"records":13.9})", 13},
        AnswerCase{"NegativeFractionNumber", R"({"records":-3.9})", unread},
        AnswerCase{"TinyNumber", R"({"records":1e-7})", 0},
        AnswerCase{"TinyNegativeNumber", R"({"records":-1e-7})", 0},
        AnswerCase{"FractionAndExponentNumber", R"({"records":1.5e3,"page":"1"})", 1500},
        AnswerCase{"ExponentNumber", R"({"records":1e3})", 1000},
        AnswerCase{"HugeExponentNumber", R"({"records":2e20})", INT_MAX},
        AnswerCase{"LargestDouble", R"({"records":1e308})", INT_MAX},
        AnswerCase{"BeyondDouble", R"({"records":1e400})", unread},
        AnswerCase{"HugeNegativeExponentNumber", R"({"records":-1e300})", unread},
        AnswerCase{"JustBelowTheLimit", R"({"records":2147483646.99})", 2147483646},
        AnswerCase{"TheLimit", R"({"records":2147483647})", INT_MAX},
        AnswerCase{"NegativeString", R"({"records":"-5"})", unread},
        AnswerCase{"NegativeNumber", R"({"records":-5})", unread},
        AnswerCase{"ExponentString", R"({"records":"2e20"})", 2},
        AnswerCase{"SignAndBlanks", R"({"records":"  +7 orders"})", 7},
        // A text without a number is no count, not 0.
        AnswerCase{"Letters", R"({"records":"abc"})", unread},
        AnswerCase{"EmptyString", R"({"records":""})", unread},
        AnswerCase{"BlanksOnly", R"({"records":"   "})", unread},
        AnswerCase{"SignWithoutDigits", R"({"records":"+"})", unread},
        AnswerCase{"SignThenLetters", R"({"records":"+abc"})", unread},
        AnswerCase{"BlankAfterTheSign", R"({"records":"+ 7"})", unread},
        AnswerCase{"LettersThenDigits", R"({"records":"abc13"})", unread},
        AnswerCase{"NegativeZeroString", R"({"records":"-0"})", unread},
        AnswerCase{"LeadingBlank", R"({"records":" 7"})", 7},
        AnswerCase{"PlusSign", R"({"records":"+7"})", 7},
        AnswerCase{"ZeroString", R"({"records":"0"})", 0},
        AnswerCase{"DigitsThenLetters", R"({"records":"13abc"})", 13},
        AnswerCase{"HugeString", R"({"records":"99999999999999999999"})", INT_MAX},
        AnswerCase{"HugeNegativeString", R"({"records":"-99999999999"})", unread},
        AnswerCase{"HugeNumber", R"({"records":99999999999})", INT_MAX},
        AnswerCase{"HugeUnsignedNumber", R"({"records":18446744073709551615})", INT_MAX},
        AnswerCase{"BeyondSixtyFourBits", R"({"records":184467440737095516150})", INT_MAX},
        AnswerCase{"HugeNegativeNumber", R"({"records":-99999999999})", unread},
        AnswerCase{"LowestInt", R"({"records":-2147483648})", unread},
        AnswerCase{"True", R"({"records":true})", unread},
        AnswerCase{"False", R"({"records":false})", unread},
        AnswerCase{"Null", R"({"records":null})", unread},
        AnswerCase{"Object", R"({"records":{"n":13}})", unread},
        AnswerCase{"Array", R"({"records":[7]})", unread},
        AnswerCase{"Missing", R"({"total":"13","page":"1"})", unread},
        AnswerCase{"CutAfterRecords", R"({"total":"1","records":"13")", 13},
        AnswerCase{"CutAfterRecordsComma", R"({"total":"1","records":"13",)", 13},
        AnswerCase{"CutInTheNextName", R"({"total":"1","records":"13","pa)", 13},
        AnswerCase{"CutInRows",
                   R"({"total":"1","records":13,"page":"1","rows":[{"id":"9","title":"通行)", 13},
        AnswerCase{"CutInsideRecords", R"({"total":"1","records":"1)", unread},
        AnswerCase{"CutAfterTheColon", R"({"total":"1","records":)", unread},
        AnswerCase{"CutInTheName", R"({"total":"1","reco)", unread},
        AnswerCase{"CutInsideAnObjectValue", R"({"records":{"n":13)", unread},
        AnswerCase{"CutInsideTrue", R"({"records":tr)", unread},
        // An answer that ends as announced, its length short.
        AnswerCase{"EndsInsideTheNumber", R"({"total":"1","records":57)", unread},
        AnswerCase{"EndsAfterTheNumberAndABlank", R"({"records":57 )", unread},
        AnswerCase{"NumberThenBlanksThenComma", "{\"records\":57 \r\n\t,\"page\":\"1\"}", 57},
        AnswerCase{"NumberThenBlanksThenEnd", "{\"records\":57 \n}", 57},
        AnswerCase{"GarbageAfterRecords", R"({"records":"13"}<html>)", 13},
        AnswerCase{"SyntaxErrorAfterRecords", R"({"records":"13","page":1 2})", 13},
        AnswerCase{"NestingWithinTheLimitBeforeRecords",
                   R"({"rows":)" + deep_nesting(deepest_rows_allowed) + R"(,"records":"13"})", 13},
        AnswerCase{"NestingBeyondTheLimitAfterRecords",
                   R"({"records":"13","rows":)" + deep_nesting(100000) + '}', 13},
        AnswerCase{"NestingBeyondTheLimitInsideRecords",
                   R"({"records":)" + deep_nesting(100000) + '}', unread},
        AnswerCase{"NestingBeyondTheLimitBeforeRecords",
                   R"({"rows":)" + deep_nesting(100000) + R"(,"records":"13"})", unread},
        AnswerCase{"NestingJustBeyondTheLimitBeforeRecords",
                   R"({"rows":)" + deep_nesting(deepest_rows_allowed + 1) + R"(,"records":"13"})",
                   unread},
        AnswerCase{"HtmlPage",
                   "<html><head><title>502 Bad Gateway</title></head><body>13</body></html>",
                   unread},
        AnswerCase{"Empty", QByteArray(), unread}, AnswerCase{"Blanks", " \r\n ", unread},
        AnswerCase{"TopLevelArray", R"([{"records":"13"}])", unread},
        AnswerCase{"TopLevelString", R"("13")", unread}, AnswerCase{"TopLevelNumber", "13", unread},
        AnswerCase{"ByteOrderMark", "\xEF\xBB\xBF{\"records\":\"13\"}", 13},
        AnswerCase{"CommentBeforeValue", R"({"records":/* count */"13"})", 13},
        AnswerCase{"TrailingCommaBeforeRecords", R"({"rows":[1,],"records":"13"})", 13},
        AnswerCase{"EscapedQuoteInValue", R"({"records":"1\"3","page":"1"})", 1},
        AnswerCase{"EscapedDigitsInValue", R"({"records":"\u0031\u0033"})", 13},
        AnswerCase{"EscapedName", R"({"rec\u006frds":"13"})", 13},
        AnswerCase{"LongerName", R"({"records_":"13"})", unread},
        AnswerCase{"LongValue", R"({"records":")" + QByteArray(100000, ' ') + R"(42"})", 42},
        AnswerCase{"LaterDuplicateWins", R"({"records":"13","page":"1","records":"5"})", 5},
        AnswerCase{"LaterDuplicateNull", R"({"records":"13","records":null})", unread},
        AnswerCase{"EarlierDuplicateNull", R"({"records":null,"records":"5"})", 5},
        // The later value would replace the first one, but it was cut.
        AnswerCase{"LaterDuplicateCut", R"({"records":"13","records":"5)", unread},
        AnswerCase{"NestedNameDoesNotCount", R"({"records":"13","rows":[{"records":"2"}]})", 13},
        AnswerCase{"OnlyNested", R"({"page":"1","rows":[{"records":"2"}]})", unread},
        AnswerCase{"ErrorBeforeRecords", R"({"total":1 2,"records":"13"})", unread},
        AnswerCase{"NonAsciiAround", R"({"createOrgName":"广东省高速公路","records":"8"})", 8},
        AnswerCase{"ZeroByteAfterTheJson", QByteArray("{\"records\":\"7\"}\0garbage", 23), 7},
        // Read past the zero byte, the later member would count 3.
        AnswerCase{"ZeroByteInsideAName", QByteArray("{\"rec\0ords\":\"7\",\"records\":\"3\"}", 30),
                   unread},
        AnswerCase{"ZeroByteInsideTheNumber", QByteArray("{\"records\":13\0,\"page\":1}", 24),
                   unread}),
    [](const auto& info) { return std::string(info.param.what); });

// What lies before "records" (nested values, other members) decides whether
// the reading gets there: a value the JSON reader takes (comments, trailing
// commas, escapes, fractions) lets it, a fault stops it before.
INSTANTIATE_TEST_SUITE_P(
    ValuesBeforeRecords, ReadOrderCount,
    ::testing::Values(
        AnswerCase{"Plain",
                   R"({"rows":[{"id":"a","n":-12,"ok":true,"x":null},[],{}],"records":"5"})", 5},
        AnswerCase{"BlanksEverywhere",
                   "{\"rows\" : [ { \"a\" : [ 1 , \"b\" ] } \r\n\t] , \"records\" : 5 }", 5},
        AnswerCase{"TrailingCommaInAnObject", R"({"rows":[{"a":1,}],"records":"5"})", 5},
        AnswerCase{"CommentInside", R"({"rows":[1,/* two */2],"records":"5"})", 5},
        AnswerCase{"LineCommentInside", "{\"rows\":[1 // one\n],\"records\":\"5\"}", 5},
        AnswerCase{"EscapesInside", R"({"rows":[{"k\"":"\u6d4b\\\/"}],"records":"5"})", 5},
        AnswerCase{"SurrogatePairInside", R"({"rows":["\ud83d\ude97"],"records":"5"})", 5},
        AnswerCase{"LoneHighSurrogateInside", R"({"rows":["\ud83d"],"records":"5"})", unread},
        AnswerCase{"FractionsInside", R"({"rows":[1.5,-0.25e-3,2E+2],"records":"5"})", 5},
        AnswerCase{"NineteenDigitsInside", R"({"rows":[1234567890123456789],"records":"5"})", 5},
        AnswerCase{"TwentyFiveDigitsInside",
                   R"({"rows":[-1234567890123456789012345],"records":"5"})", 5},
        AnswerCase{"NumberTooBigInside",
                   R"({"rows":[)" + QByteArray(400, '9') + R"(],"records":"5"})", unread},
        AnswerCase{"ExponentTooBigInside", R"({"rows":[1e400],"records":"5"})", unread},
        AnswerCase{"NegativeZeroInside", R"({"rows":[-0,0],"records":"5"})", 5},
        AnswerCase{"LeadingZeroInside", R"({"rows":[01],"records":"5"})", unread},
        AnswerCase{"MinusAloneInside", R"({"rows":[-],"records":"5"})", unread},
        AnswerCase{"FractionWithoutDigitsInside", R"({"rows":[1.],"records":"5"})", unread},
        AnswerCase{"ControlByteInAString",
                   "{\"rows\":[\"a\x01"
                   "b\"],\"records\":\"5\"}",
                   unread},
        AnswerCase{"HighBytesInAString", "{\"rows\":[\"\xff\xfe\x80\"],\"records\":\"5\"}", 5},
        AnswerCase{"BrokenLiteralInside", R"({"rows":[tru],"records":"5"})", unread},
        AnswerCase{"LiteralRunOnInside", R"({"rows":[truex],"records":"5"})", unread},
        AnswerCase{"MissingCommaInside", R"({"rows":{"a":1 "b":2},"records":"5"})", unread},
        AnswerCase{"MissingColonInside", R"({"rows":{"a" 1},"records":"5"})", unread},
        AnswerCase{"NameNotAStringInside", R"({"rows":{a:1},"records":"5"})", unread},
        AnswerCase{"WrongCloserInside", R"({"rows":[{"a":1]],"records":"5"})", unread},
        AnswerCase{"CommaAloneInside", R"({"rows":[,],"records":"5"})", unread},
        AnswerCase{"CutInside", R"({"records":"5","rows":[{"a":1)", 5},
        AnswerCase{"CutInsideBeforeRecords", R"({"rows":[{"a":1)", unread},
        AnswerCase{"ObjectAsRecordsAfterACount", R"({"records":"6","records":{"a":[1]}})", unread},
        AnswerCase{"CountAfterAnArrayAsRecords", R"({"records":[1,[2]],"records":"6"})", 6},
        AnswerCase{"NumberRecordsAfterANestedValue", R"({"rows":[[1]],"records":7 })", 7},
        AnswerCase{"SuccessFalseAfterANestedValue",
                   R"({"rows":[[1]],"records":"7","success":false})", unread},
        AnswerCase{"MembersOfEveryKind",
                   R"({"a":1,"b":"x","c":null,"d":true,"e":[],"records":"5"})", 5},
        AnswerCase{"FractionMember", R"({"a":1,"b":1.5,"c":2,"records":"5"})", 5},
        AnswerCase{"EscapedRecordsAfterMembers", R"({"a":1,"b":2,"rec\u006frds":"5"})", 5},
        AnswerCase{"SuccessFalseAfterMembers", R"({"a":1,"success":false,"b":2,"records":"5"})",
                   unread},
        AnswerCase{"RecordsBetweenMembers", R"({"a":1,"records":"5","b":2,"c":[1]})", 5},
        AnswerCase{"LaterRecordsBetweenMembers",
                   R"({"a":1,"records":"5","b":2,"records":"6","c":3})", 6},
        AnswerCase{"BrokenLiteralMember", R"({"a":1,"b":tru,"records":"5"})", unread},
        AnswerCase{"MissingCommaBetweenMembers", R"({"a":1 "b":2,"records":"5"})", unread},
        AnswerCase{"LongNumberMember",
                   R"({"a":)" + QByteArray(30, '7') + R"(,"b":2,"records":"5"})", 5},
        AnswerCase{"CutInAMember", R"({"records":"5","a":1,"b":"x)", 5},
        AnswerCase{"CutInAMemberBeforeRecords", R"({"a":1,"b":"x)", unread},
        AnswerCase{"CommentBetweenNameAndValue", R"({"rows"/* c */:[1,],"records":"5"})", 5},
        AnswerCase{"ManyNestedValues",
                   "{" + QByteArray(R"("a":[{"b":[1,"x",null]}],)").repeated(1000) +
                       R"("records":"5"})",
                   5},
        AnswerCase{"ManyMembers",
                   "{" + QByteArray(R"("k":0,)").repeated(1000) + R"("records":"5"})", 5},
        AnswerCase{"AFaultInTheLastOfManyMembers",
                   "{" + QByteArray(R"("k":0,)").repeated(1000) + R"("k":01,"records":"5"})",
                   unread},
        AnswerCase{"AFaultInTheLastOfManyNestedValues",
                   "{" + QByteArray(R"("a":[{"b":[1,"x",null]}],)").repeated(1000) +
                       R"("z":[{"b":[1 2]}],"records":"5"})",
                   unread}),
    [](const auto& info) { return std::string(info.param.what); });

// Passing over plain values changes nothing but the time: answers changed at
// random, a byte at a time, read the same either way.
TEST(ReadOrderCount, PassingOverPlainValuesChangesNoReading)
{
    // The seeds differ in what surrounds the count: flat rows, deep nesting, a number followed by
    // a blank, repeated "records" with an array between them, and plain members on both sides.
    // Changes to them therefore land in different parts of the reading.
    const QByteArray seeds[] = {
        R"({"total":"1","page":"1","rows":[{"id":"a","n":-12,"ok":true,"x":null,"f":1.5}],)"
        R"("records":"13","success":true})",
        R"({"rows":[[1,[2,{"a":[]}]],{}],"k":0,"s":"x","records":14 ,"z":[1]})",
        R"({"a":{"b":{"c":[1,2,3]}},"records":"15","records":[0],"records":16})",
        R"({"a":1,"f":-2.5e3,"g":0,"h":"y","records":"17","i":7})",
    };
    // Bytes that make and break JSON, and a few that it passes by.
    const QByteArray alphabet = R"({}[]":,0123456789-+.eE tfnrlsua\/*x)"
                                "\n\x01\x80";
    // A fixed seed gives the same texts on every run, since the standard defines the output of
    // mt19937. A failure can be repeated as it was.
    std::mt19937 random(20270102);
    int compared = 0;
    for (const QByteArray& seed : seeds) {
        for (int round = 0; round < 4000; ++round) {
            QByteArray text = seed;
            // One to three changes per text: a single one mostly tests one fault, several can also
            // cancel out or combine.
            const int changes = 1 + int(random() % 3);
            // Removing or truncating can empty the text before the changes are used up. The loop
            // then has to end, because the next position is taken modulo the size, and that would
            // be a division by zero.
            for (int c = 0; c < changes && !text.isEmpty(); ++c) {
                const qsizetype at = qsizetype(random() % quint32(text.size()));
                // Drawn even when the change turns out to be a removal or a cut, so each change
                // takes the same number of draws.
                const char byte = alphabet[qsizetype(random() % quint32(alphabet.size()))];
                switch (random() % 4) {
                case 0:
                    text[at] = byte;
                    break;
                case 1:
                    text.insert(at, byte);
                    break;
                case 2:
                    text.remove(at, 1);
                    break;
                default:
                    // Keeps the bytes before the position, so a position of 0 leaves an empty
                    // answer, which both readers must treat alike as well.
                    text.truncate(at);
                    break;
                }
            }
            const rg_order_count_reading fast = read_order_count(text);
            const rg_order_count_reading slow = vex_test::read_order_count_plainly(text);
            // All three fields are compared, as the readers could agree on a missing count and
            // still differ on the reason for it. The first difference ends the test and prints the
            // text that caused it.
            ASSERT_EQ(fast.count, slow.count) << text.toStdString();
            ASSERT_EQ(fast.not_json, slow.not_json) << text.toStdString();
            ASSERT_EQ(fast.session_refused, slow.session_refused) << text.toStdString();
            ++compared;
        }
    }
    // Four seeds with 4000 rounds each. The sum catches a change to the loops that would skip
    // comparisons without failing any.
    EXPECT_EQ(compared, 16000);
}

// "records" as a number token, followed by more members or by the object's
// end. Rows of JSONTestSuite's y_number and n_number cases, and tokens
// answers were seen with.
TEST(ReadOrderCount, NumberTokensOfJsonsGrammarOnly)
{
    // A bare token has to be a whole JSON number, unlike a string, where leading digits are
    // enough: 12abc is no count here, while "13abc" in quotes gives 13, and the same goes for a
    // plus sign. Within the grammar the value decides: 20e1 gives 200, 1E-2 gives 0, 1E22 is held
    // at INT_MAX, and -0 gives 0 although the string "-0" is no count. An exponent far below zero,
    // as in 123e-10000000, reads as 0.
    const struct {
        const char* token;
        std::optional<std::int32_t> count;
    } cases[] = {
        {"123e65", INT_MAX},
        {"0e+1", 0},
        {"0e1", 0},
        {" 4", 4},
        {"-0.000000000000000000000000000000000000000000000000000000000000000000000000000001", 0},
        {"20e1", 200},
        {"-0", 0},
        {"-123", unread},
        {"-1", unread},
        {"1E22", INT_MAX},
        {"1E-2", 0},
        {"1E+2", 100},
        {"123e45", INT_MAX},
        {"123.456e78", INT_MAX},
        {"1e-2", 0},
        {"1e+2", 100},
        {"123", 123},
        {"123.456789", 123},
        {"123e-10000000", 0},
        {"0", 0},
        {"++1234", unread},
        {"+1", unread},
        {"+Inf", unread},
        {"-01", unread},
        {"-1.0.", unread},
        {"-2.", unread},
        {"-NaN", unread},
        {".-1", unread},
        {".2e-3", unread},
        {"0.1.2", unread},
        {"0.3e+", unread},
        {"0.3e", unread},
        {"0.e1", unread},
        {"0E+", unread},
        {"0E", unread},
        {"0e+", unread},
        {"0e", unread},
        {"1.0e+", unread},
        {"1.0e-", unread},
        {"1.0e", unread},
        {"1 000.0", unread},
        {"1eE2", unread},
        {"2.e+3", unread},
        {"2.e-3", unread},
        {"2.e3", unread},
        {"9.e+", unread},
        {"Inf", unread},
        {"NaN", unread},
        {"\xEF\xBC\x91", unread}, // fullwidth 1
        {"1+2", unread},
        {"0x1", unread},
        {"0x42", unread},
        {"Infinity", unread},
        {"0e+-1", unread},
        {"-123.123foo", unread},
        {"123\xE5", unread},
        {"1e1\xE5", unread},
        {"0\xE5", unread},
        {"-Infinity", unread},
        {"-foo", unread},
        {"- 1", unread},
        {"-012", unread},
        {"-.123", unread},
        {"-1x", unread},
        {"1ea", unread},
        {"1e\xE5", unread},
        {"1.", unread},
        {".123", unread},
        {"1.2a-3", unread},
        {"1.8011670033376514H-308", unread},
        {"012", unread},
        {"2@", unread},
        {"0x10", unread},
        {"12abc", unread},
        {"1.5.5", unread},
        {"1 2", unread},
        {"-", unread},
        {"+12", unread},
        {"1.e3", unread},
    };
    for (const auto& c : cases) {
        // A number ends at whatever follows it, so each token is tried before a comma and before
        // the closing brace. The same result is expected both times, which shows that neither way
        // of ending a number lets a malformed token through.
        for (const QByteArray& after : {QByteArray(R"(,"page":"1","rows":[]})"), QByteArray("}")}) {
            const QByteArray answer = R"({"total":"1","records":)" + QByteArray(c.token) + after;
            EXPECT_EQ(read_order_count(answer).count, c.count) << answer.toStdString();
        }
    }
}

TEST(ReadOrderCount, TellsPagesFromJson)
{
    // The flag is for a body that is some other text, such as a login page or a plain notice, with
    // or without blanks in front. An empty or blank body does not set it, nor does JSON that is
    // cut off, has no "records" or is an array or a bare number. Those lack a count too, but for
    // another reason.
    const std::pair<QByteArray, bool> cases[] = {
        {"<!DOCTYPE html><html><body>登录</body></html>", true},
        {"  \r\n<html>", true},
        {"系统维护中", true},
        {QByteArray(), false},
        {" \r\n ", false},
        {R"({"total":"1"})", false},
        {R"({"total":"1",)", false},
        {"[1,2]", false},
        {"13", false},
        {R"({"records":"5"})", false},
        {R"({"success":false,"msg":"登录超时"})", false},
    };
    for (const auto& [text, page] : cases)
        EXPECT_EQ(read_order_count(text).not_json, page) << text.toStdString();
}

// The portal answers a query of an ended session with "success" false.
TEST(ReadOrderCount, SuccessFalseRefusesTheCount)
{
    // Only the literal false in the top-level object refuses: the string "false", 0, null and a
    // "success" inside "rows" leave the count alone. The order of members does not matter, so a
    // count of 13 read before the refusal is dropped again. With repeated members the last one
    // decides, in both directions. An answer cut right after false already refuses, while one cut
    // at fals does not, and has no count either.
    const struct {
        QByteArray answer;
        std::optional<std::int32_t> count;
        bool refused;
    } cases[] = {
        {R"({"success":false,"msg":"登录超时"})", unread, true},
        {R"({"success":false,"msg":"登录超时","records":0})", unread, true},
        {R"({"records":"13","success":false})", unread, true},
        {R"({"success":false)", unread, true},
        {R"({"success":fals)", unread, false},
        {R"({"success":true,"records":"13"})", 13, false},
        {R"({"success":"false","records":"13"})", 13, false},
        {R"({"success":0,"records":"13"})", 13, false},
        {R"({"success":null,"records":"13"})", 13, false},
        {R"({"rows":[{"success":false}],"records":"13"})", 13, false},
        {R"({"success":false,"success":true,"records":"13"})", 13, false},
        {R"({"success":true,"success":false,"records":"13"})", unread, true},
        {R"([{"success":false}])", unread, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        const rg_order_count_reading reading = read_order_count(c.answer);
        // A refusal is still JSON. The two flags must not be mixed up, as they tell different
        // failures apart.
        EXPECT_EQ(reading.count, c.count);
        EXPECT_EQ(reading.session_refused, c.refused);
        EXPECT_FALSE(reading.not_json);
    }
}

// Invalid UTF-8 reads as the text it decodes to, invalid sequences as U+FFFD.
TEST(ReadOrderCount, InvalidUtf8CountsAsItsDecodedText)
{
    // What matters is where the invalid bytes lie. After the digits they are ignored like any
    // other text, so 8 followed by a stray byte gives 8. Before the digits they decode to a
    // character that is no digit, and there is no count. Inside a name they make it a different
    // name, so the real "records" member after it still counts 5. One literal is split after its
    // hex escape, because the escape would otherwise take in the digits that follow.
    const std::pair<QByteArray, std::optional<std::int32_t>> cases[] = {
        {"{\"total\":\"\xff\xfe\",\"records\":\"8\xc3\",\"page\":\"\x80\xc0\xaf\",\"rows\":[]}", 8},
        // A text that no digit begins is no count.
        {"{\"records\":\"\xc3\"}", unread},
        {"{\"records\":\"\xf0\x9f\x92\",\"page\":\"1\"}", unread},
        {"{\"records\":\"\xe5"
         "13\"}",
         unread},
        {"{\"rec\xffords\":\"13\",\"records\":\"5\"}", 5},
        {"{\"records\xc3\":\"13\"}", unread},
        {"{\"\xf4\x90\x80\x80\":1,\"records\":\" 9\xed\xa0\x80\"}", 9},
    };
    for (const auto& [bytes, count] : cases) {
        SCOPED_TRACE(bytes.toStdString());
        EXPECT_EQ(read_order_count(bytes).count, count);
        // Here the text arrives decoded, with U+FFFD already in place of the invalid sequences.
        // The result has to be the same as from the raw bytes.
        EXPECT_EQ(read_order_count(QString::fromUtf8(bytes)).count, count);
    }
}

// Builds an object with three equal rows and lets the caller put members on either side of them.
// The commas are the caller's part: before_rows has to end with one and after_rows has to begin
// with one, unless it is empty.
QByteArray answer_with_rows(const QByteArray& before_rows, const QByteArray& after_rows)
{
    const QByteArray row =
        R"({"id":"8a8a","title":"通行费争议","createTime":"2024-05-01 10:00:00","passCount":3,"finishTime":null})";
    return "{" + before_rows + R"("rows":[)" + row + ',' + row + ',' + row + "]" + after_rows + "}";
}

// Cut after any byte, an answer counts only once its "records" value arrived
// whole: a string at its closing quote, a number once what follows it shows
// that it ended.
TEST(ReadOrderCount, AnswerCutAtEveryByte)
{
    // The second field is the piece of the answer that must have arrived for the count to stand.
    // For a string it ends at the closing quote, for a number it includes the byte after it: the
    // comma, the comma behind two blanks, or the closing brace when "records" comes last. The
    // blanks alone are not enough, since an answer could have been cut there as well.
    const struct {
        QByteArray answer;
        QByteArray counts_through;
    } cases[] = {
        {answer_with_rows(R"("total":"1","records":"137","page":"1",)", QByteArray()),
         R"("records":"137")"},
        {answer_with_rows(R"("total":"1","records":137,"page":"1",)", QByteArray()),
         R"("records":137,)"},
        {answer_with_rows(R"("total":"1","records":137  ,"page":"1",)", QByteArray()),
         R"("records":137  ,)"},
        {answer_with_rows(R"("total":"1",)", R"(,"records":"137")"), R"("records":"137")"},
        {answer_with_rows(R"("success":true,"total":"1",)", R"(,"records":137)"),
         R"("records":137})"},
    };
    for (const auto& c : cases) {
        // The first answer has 13 bytes before "records" and the piece is 15 bytes long, so it
        // counts from a length of 28. With the number in place of the string the piece has 14
        // bytes and counting starts at 27: at 26 all three digits are there, but a fourth could
        // still follow.
        const qsizetype counts_from = c.answer.indexOf(c.counts_through) + c.counts_through.size();
        // Runs from the empty answer up to the full one, so both ends are tested: nothing
        // received, and nothing cut.
        for (qsizetype length = 0; length <= c.answer.size(); ++length) {
            const QByteArray part = c.answer.left(length);
            SCOPED_TRACE(part.toStdString());
            // One comparison covers two mistakes: counting too early, such as 1 or 13 from a value
            // still arriving, and losing the count again when later rows are cut.
            ASSERT_EQ(read_order_count(part).count, length >= counts_from ? 137 : unread);
        }
    }
}

// The reading keeps no copy and no tree of the answer: the answers hardest to
// read under the size bound count with little memory to spare.
TEST(ReadOrderCount, HostileAnswersNeedNoMemoryOfTheirSize)
{
    // Made before the limit is set, as building answers for a bound of 8 MiB takes far more memory
    // than the 1 MiB passed to the limit.
    const std::vector<vex_test::hostile_answer> answers =
        vex_test::hostile_answers(8 * 1024 * 1024);
    std::vector<std::optional<std::int32_t>> counts;
    // Makes room for every result beforehand, so that push_back does not have to allocate while
    // memory is limited.
    counts.reserve(answers.size());
    {
        // The limit lasts until the end of this inner block. Nothing but the readings happens
        // under it, and comparing and printing, which may allocate, wait until it is gone.
        // Skipping returns from the test and ends the limit in the same way.
        const vex_test::address_space_limit limit(1024 * 1024);
        if (!limit.active())
            GTEST_SKIP() << "the address space cannot be limited here";
        for (const vex_test::hostile_answer& answer : answers)
            counts.push_back(read_order_count(answer.body).count);
    }
    // The results were stored in the order of the answers, so one index finds both the count and
    // the expected value.
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(counts[i], answers[i].count) << answers[i].name;
}

// The cuts in the table below are counted on this text. Its first 27 bytes end with the closing
// quote of "13", so the count is there. The first 16 end inside the name "records", so it is not.
// A change to the text moves both places.
const QByteArray answer = R"({"total":"1","records":"13","page":"1","rows":[]})";

// The two flags default to false, so a row names them only where a failure has a reason of its
// own: a page in place of JSON, or an ended session.
struct judge_case {
    const char* name;
    rg_query_answer answer;
    std::optional<std::int32_t> count; // nullopt: a failure
    bool page_not_json = false;
    bool session_refused = false;
};

TEST(JudgeAnswer, CountsOnlyRecordsReadFromA200Answer)
{
    // A count needs status 200 and a reading that succeeded, but not a complete transfer: an
    // answer cut short after "records" still gives 13. One over the size bound gives nothing,
    // though its "records" could be read, and neither does a 500 with a perfect body. A login page
    // is recognized even when it was cut. In the last row "records" is 0, and "success" false
    // keeps that from being reported as a real zero.
    const judge_case cases[] = {
        {"whole answer", {200, answer, rg_answer_end::whole}, 13},
        {"cut after records", {200, answer.left(27), rg_answer_end::cut_short}, 13},
        {"cut before records", {200, answer.left(16), rg_answer_end::cut_short}, std::nullopt},
        {"over the size bound, records read",
         {200, answer, rg_answer_end::over_size},
         std::nullopt},
        {"error status with a JSON body", {500, answer, rg_answer_end::whole}, std::nullopt},
        {"no status line", {0, QByteArray(), rg_answer_end::cut_short}, std::nullopt},
        {"empty 200", {200, QByteArray(), rg_answer_end::whole}, std::nullopt},
        {"JSON without records", {200, R"({"total":"1"})", rg_answer_end::whole}, std::nullopt},
        {"top-level array", {200, R"([{"records":"13"}])", rg_answer_end::whole}, std::nullopt},
        {"login page", {200, "<html>登录</html>", rg_answer_end::whole}, std::nullopt, true},
        {"login page cut short", {200, "<html>登", rg_answer_end::cut_short}, std::nullopt, true},
        {"letters are no count", {200, R"({"records":"abc"})", rg_answer_end::whole}, std::nullopt},
        {"null records", {200, R"({"records":null})", rg_answer_end::whole}, std::nullopt},
        {"negative count", {200, R"({"records":-5})", rg_answer_end::whole}, std::nullopt},
        {"session ended",
         {200, R"({"success":false,"msg":"登录超时","records":0})", rg_answer_end::whole},
         std::nullopt,
         false,
         true},
    };
    // Any period would do for judging, so the first one of May 2024 is used. Its text, from the
    // 1st to the 8th, is compared below to show that the outcome carries the period on unchanged.
    const rg_period period = build_periods(2024, 5, 2024, 5, 7).front();
    for (const judge_case& c : cases) {
        SCOPED_TRACE(c.name);
        const rg_period_outcome outcome = judge_answer(period, c.answer);
        EXPECT_EQ(outcome.period, period);
        EXPECT_EQ(outcome.period.text, QStringLiteral("2024年5月1日 - 2024年5月8日"));
        // The status is passed on for failures too, including the 0 of an answer that had no
        // status line.
        EXPECT_EQ(outcome.status_code, c.answer.status_code);
        EXPECT_EQ(outcome.count, c.count);
        // Success means having a count and nothing else, so a count of 0 would be a success and a
        // missing one never is.
        EXPECT_EQ(outcome.succeeded(), c.count.has_value());
        EXPECT_EQ(outcome.page_not_json, c.page_not_json);
        EXPECT_EQ(outcome.session_refused, c.session_refused);
    }
}

} // namespace
