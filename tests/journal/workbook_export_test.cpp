/*
 * Checks the .xlsx file that write_workbook produces by unpacking its XML members and reading them
 * back, without a spreadsheet program. Each test builds sample runs with make_journal_sample,
 * writes them into the fixture's temporary folder, and hands members fetched by zip_member to the
 * small stream readers here. Those readers turn sheets, styles, charts and drawings into plain
 * values to compare. Shared strings and style formats have to be read before cells can be judged,
 * because a cell stores only indexes into them. The last, parameterised test covers refused
 * writes, where whatever stood at the target path must survive.
 */
#include "journal/workbook_export.h"

#include "tests/support/journal_samples.h"
#include "tests/support/zip_member.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

using vex_test::make_journal_sample;
using vex_test::zip_member;

// One cell as the sheet XML stores it. Text and number look alike in value, so a test that cares
// about the difference has to check type as well.
struct cell {
    QString type; // the t attribute: empty for a number
    // Index into the cellXfs list, the list that read_style_formats returns; 0 when the s
    // attribute is absent.
    int style = 0;
    QString value;
};

// The cells of a sheet by reference ("B2"), shared and inline strings resolved.
QMap<QString, cell> read_cells(const QByteArray& sheet, const QStringList& shared)
{
    // operator[] adds an entry for each c element, even one without a value, so contains() tells
    // whether the cell exists while value() cannot tell a missing cell from an empty one.
    QMap<QString, cell> cells;
    QXmlStreamReader xml(sheet);
    QString ref;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"c") {
            // ref outlives this pass of the loop: the v or t element that follows belongs to the
            // cell opened last. Type must be stored here too, since it decides how that value is
            // read.
            ref = xml.attributes().value(QLatin1String("r")).toString();
            cells[ref].type = xml.attributes().value(QLatin1String("t")).toString();
            cells[ref].style = xml.attributes().value(QLatin1String("s")).toInt();
        } else if (xml.isStartElement() && xml.name() == u"v") {
            // For type "s" the text is a zero-based index into shared: with v = 2 the cell gets
            // the third string. An index outside the list gives an empty string, so passing an
            // empty list is fine when only numbers are compared.
            const QString v = xml.readElementText();
            cells[ref].value = cells[ref].type == u"s" ? shared.value(v.toInt()) : v;
        } else if (xml.isStartElement() && xml.name() == u"t" && cells[ref].type == u"inlineStr") {
            // Written in constant memory, a text stands in its cell.
            cells[ref].value = xml.readElementText();
        }
    }
    return cells;
}

// Collects the strings in document order, because a cell refers to them by position. One entry is
// added per t element, so the positions hold as long as every shared string is written as a single
// t.
QStringList read_shared_strings(const QByteArray& xml_text)
{
    QStringList strings;
    QXmlStreamReader xml(xml_text);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"t")
            strings.append(xml.readElementText());
    }
    return strings;
}

// The number format of each cell style index.
QList<QString> read_style_formats(const QByteArray& xml_text)
{
    // Format codes by numFmtId, filled from the numFmt elements, which stand ahead of cellXfs in a
    // styles part. An id without such an element, as the built-in formats have, yields an empty
    // code.
    QMap<int, QString> codes;
    QList<QString> formats;
    QXmlStreamReader xml(xml_text);
    // xf elements also occur under cellStyleXfs, and counting those would shift every index. The
    // flag goes up at the start tag of cellXfs and down at its end tag, as both carry that name.
    bool in_cell_xfs = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"numFmt")
            codes[xml.attributes().value(QLatin1String("numFmtId")).toInt()] =
                xml.attributes().value(QLatin1String("formatCode")).toString();
        else if (xml.name() == u"cellXfs")
            in_cell_xfs = xml.isStartElement();
        else if (in_cell_xfs && xml.isStartElement() && xml.name() == u"xf")
            formats.append(codes.value(xml.attributes().value(QLatin1String("numFmtId")).toInt()));
    }
    return formats;
}

// The day number a spreadsheet stores for a date, counted from 1899-12-30: 2024-01-01 is 45292 and
// 2024-02-01 is 45323. The time of day is added by the caller as a fraction.
double serial(const QDate& date)
{
    return double(QDate(1899, 12, 30).daysTo(date));
}

// Gives each test its own temporary folder, removed with the fixture. A failed assertion or a skip
// in SetUp keeps the test body from running.
class Workbook : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        if (!QFile::exists(QStringLiteral("/usr/bin/python3")))
            GTEST_SKIP() << "needs python3 to read the workbook";
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

// Follows one run through both sheets and the chart. The run has id 7, covers January to March
// 2024 in periods of 7 days, and its period at index 2 failed.
TEST_F(Workbook, PeriodsAndMonthTotalsAreNumbersAndDatesWithAChart)
{
    const auto sample = make_journal_sample(7, 2024, 1, 2024, 3, 7, {2});
    const QString file = path(QStringLiteral("runs.xlsx"));
    QString error;
    // The periods are handed over in a map keyed by run id, apart from the list of runs.
    ASSERT_TRUE(write_workbook(file, {sample.run}, {{sample.run.id, sample.periods}}, &error))
        << error.toStdString();

    const QString book = QString::fromUtf8(zip_member(file, QStringLiteral("xl/workbook.xml")));
    EXPECT_TRUE(book.contains(QStringLiteral("name=\"周期\""))) << book.toStdString();
    EXPECT_TRUE(book.contains(QStringLiteral("name=\"月合计\""))) << book.toStdString();
    const QStringList shared =
        read_shared_strings(zip_member(file, QStringLiteral("xl/sharedStrings.xml")));
    const QList<QString> formats =
        read_style_formats(zip_member(file, QStringLiteral("xl/styles.xml")));
    const auto periods =
        read_cells(zip_member(file, QStringLiteral("xl/worksheets/sheet1.xml")), shared);
    const auto months =
        read_cells(zip_member(file, QStringLiteral("xl/worksheets/sheet2.xml")), shared);
    // Resolves the style index to its format code; an index outside the list gives an empty
    // string, which then fails the comparison.
    const auto format_of = [&](const cell& c) { return formats.value(c.style); };

    // Rows 2.. are the periods in list order; row 4 is the failed one.
    EXPECT_EQ(periods.value(QStringLiteral("A2")).type, QString());
    // The empty type above together with this value shows that the id is stored as the number 7
    // and not as text.
    EXPECT_EQ(periods.value(QStringLiteral("A2")).value, QStringLiteral("7"));
    const cell started = periods.value(QStringLiteral("B2"));
    EXPECT_EQ(format_of(started), QStringLiteral("yyyy-mm-dd hh:mm:ss"));
    // The fraction is the milliseconds since midnight over the 86400000 of a day, so noon adds
    // 0.5. The tolerance of 1e-6 day is a little under 0.1 second, room for the rounding of the
    // decimal text.
    EXPECT_NEAR(started.value.toDouble(),
                serial(sample.run.started_at.date()) +
                    sample.run.started_at.time().msecsSinceStartOfDay() / 86400000.0,
                1e-6);
    EXPECT_EQ(periods.value(QStringLiteral("C2")).value, sample.periods[0].period_text);
    for (int row = 0; row < sample.periods.size(); ++row) {
        // Row 1 holds the headings, so the period at index 0 stands in row 2.
        const QString r = QString::number(row + 2);
        const rg_period_dates dates = split_period(sample.periods[row].period_text);
        const cell first = periods.value(QStringLiteral("D") + r);
        const cell last = periods.value(QStringLiteral("E") + r);
        EXPECT_EQ(format_of(first), QStringLiteral("yyyy-mm-dd"));
        // The expected day takes the period's own text through split_period and to_query_date, so
        // the sheet is held against the text it came from and not against fixed dates.
        EXPECT_EQ(first.value.toDouble(),
                  serial(QDate::fromString(to_query_date(dates.start_date_text), Qt::ISODate)));
        EXPECT_EQ(last.value.toDouble(),
                  serial(QDate::fromString(to_query_date(dates.end_date_text), Qt::ISODate)));
        const cell count = periods.value(QStringLiteral("F") + r);
        const cell result = periods.value(QStringLiteral("H") + r);
        // count is optional, and a period without one is a failed period. Its cell must stay
        // empty, because a 0 there would read as a period in which nothing was found.
        if (sample.periods[row].count) {
            EXPECT_EQ(count.type, QString()) << r.toStdString();
            EXPECT_EQ(count.value, QString::number(*sample.periods[row].count));
            EXPECT_EQ(periods.value(QStringLiteral("G") + r).value, QStringLiteral("200"));
            EXPECT_EQ(result.value, QStringLiteral("成功"));
        } else {
            EXPECT_TRUE(count.value.isEmpty()) << r.toStdString();
            EXPECT_EQ(periods.value(QStringLiteral("G") + r).value, QStringLiteral("0"));
            EXPECT_EQ(result.value, QStringLiteral("失败"));
        }
    }
    // n periods fill rows 2 to n + 1, so row n + 2 must not exist. contains() is used because
    // value() would return an empty cell either way.
    EXPECT_FALSE(
        periods.contains(QStringLiteral("A") + QString::number(sample.periods.size() + 2)));

    const QList<rg_month_total> totals = month_totals(sample.periods);
    // Fatal on purpose: the loop and the chart range $C$2:$C$4 below both rest on exactly three
    // months.
    ASSERT_EQ(totals.size(), 3);
    for (int row = 0; row < totals.size(); ++row) {
        const QString r = QString::number(row + 2);
        const cell month = months.value(QStringLiteral("B") + r);
        EXPECT_EQ(format_of(month), QStringLiteral("yyyy\"年\"m\"月\""));
        // Each month is stored as its first day and shown through the format: row 0 is 45292,
        // which the format renders as 2024年1月.
        EXPECT_EQ(month.value.toDouble(), serial(QDate(2024, row + 1, 1)));
        EXPECT_EQ(months.value(QStringLiteral("C") + r).type, QString());
        EXPECT_EQ(months.value(QStringLiteral("C") + r).value, QString::number(totals[row].count));
        EXPECT_EQ(months.value(QStringLiteral("D") + r).value,
                  QString::number(totals[row].periods));
        EXPECT_EQ(months.value(QStringLiteral("E") + r).value, QString::number(totals[row].failed));
    }
    // The failed period at index 2 falls in January, so the count of failures in the first month
    // row is known without month_totals, which supplies the expected values in the loop.
    EXPECT_EQ(months.value(QStringLiteral("E2")).value, QStringLiteral("1"));

    const QByteArray chart = zip_member(file, QStringLiteral("xl/charts/chart1.xml"));
    EXPECT_TRUE(chart.contains("<c:barDir val=\"col\"/>")) << chart.toStdString();
    // Three months occupy rows 2 to 4. The sheet name may stand with or without quotes in a
    // reference, and both spellings are accepted.
    EXPECT_TRUE(chart.contains("'月合计'!$C$2:$C$4") || chart.contains("月合计!$C$2:$C$4"))
        << chart.toStdString();
    // The relationship is what ties the drawing to the second sheet; a chart member in the archive
    // alone would not show that it is placed there.
    const QByteArray drawing_rels =
        zip_member(file, QStringLiteral("xl/worksheets/_rels/sheet2.xml.rels"));
    EXPECT_TRUE(drawing_rels.contains("drawing")) << drawing_rels.toStdString();
}

TEST_F(Workbook, SeveralRunsFollowOneAnotherWithAChartEach)
{
    const auto first = make_journal_sample(3, 2024, 1, 2024, 2, 5);
    const auto second = make_journal_sample(9, 2023, 11, 2024, 1, 7, {0});
    const QString file = path(QStringLiteral("two.xlsx"));
    // The list of runs and the map of periods are given in different orders on purpose: the rows
    // have to follow the list, so run 9 comes before run 3.
    ASSERT_TRUE(write_workbook(file, {second.run, first.run},
                               {{first.run.id, first.periods}, {second.run.id, second.periods}}));
    // No shared strings are needed, as only the numeric id column is compared.
    const auto periods =
        read_cells(zip_member(file, QStringLiteral("xl/worksheets/sheet1.xml")), {});
    // Run 9 fills rows 2 to n + 1 with its n periods, and run 3 starts right below in row n + 2,
    // with no blank row or second heading between them.
    const QString after_second = QString::number(second.periods.size() + 2);
    EXPECT_EQ(periods.value(QStringLiteral("A2")).value, QStringLiteral("9"));
    EXPECT_EQ(periods.value(QStringLiteral("A") + after_second).value, QStringLiteral("3"));
    EXPECT_FALSE(zip_member(file, QStringLiteral("xl/charts/chart2.xml")).isNull());
}

// What a reader draws of the first chart: the category axis's kind and the
// texts it labels, the value axis's minimum, the title.
struct chart_reading {
    QStringList axes; // "c:catAx", "c:dateAx", "c:valAx", … in document order
    QString category_reference;
    QStringList category_texts;
    // True when the categories are given as a c:numRef, which is how dates would arrive.
    bool categories_are_numbers = false;
    QString value_minimum; // empty: automatic
    QString title;
};

chart_reading read_chart(const QByteArray& chart)
{
    chart_reading found;
    QXmlStreamReader xml(chart);
    // The names of the elements now open, outermost first. The same tags occur in several places,
    // for instance c:v under both the categories and the values, so a tag is judged by its
    // ancestors.
    QStringList open;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement()) {
            open.removeLast();
            continue;
        }
        if (!xml.isStartElement())
            continue;
        // Names are compared with their prefix, as the chart XML spells them, and not by
        // namespace.
        const QString name = xml.qualifiedName().toString();
        open.append(name);
        const bool in_categories = open.contains(QStringLiteral("c:cat"));
        // readElementText in these branches moves past the element's end tag, so the loop never
        // sees that tag; the check after the chain pops the name instead. The title is gathered
        // from all its text runs, leaving out those inside a category or value axis.
        if (name == u"c:catAx" || name == u"c:dateAx" || name == u"c:valAx" || name == u"c:serAx")
            found.axes.append(name);
        else if (in_categories && name == u"c:numRef")
            found.categories_are_numbers = true;
        else if (in_categories && name == u"c:f")
            found.category_reference = xml.readElementText();
        else if (in_categories && name == u"c:v")
            found.category_texts.append(xml.readElementText());
        else if (name == u"c:min" && open.contains(QStringLiteral("c:valAx")))
            found.value_minimum = xml.attributes().value(QLatin1String("val")).toString();
        else if (name == u"a:t" && open.contains(QStringLiteral("c:title")) &&
                 !open.contains(QStringLiteral("c:valAx")) &&
                 !open.contains(QStringLiteral("c:catAx")))
            found.title += xml.readElementText();
        // readElementText leaves the reader on the end element it consumed.
        if (xml.isEndElement())
            open.removeLast();
    }
    return found;
}

// A month with failed periods, as the chart draws it: its points with their
// own look, by index, and their labels' texts.
struct failed_marks {
    QList<int> hatched;             // red diagonal hatching
    QMap<int, QString> label_texts; // custom labels
};

failed_marks read_failed_marks(const QByteArray& chart)
{
    failed_marks found;
    QXmlStreamReader xml(chart);
    // point and label share one scheme: -1 is outside such an element, -2 is inside but before its
    // c:idx, and 0 or more is the index read. A c:idx met in any other place, such as the one of
    // the series, matches neither -2 and is ignored.
    int point = -1;
    int label = -1;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            if (xml.isEndElement() && xml.qualifiedName() == u"c:dPt")
                point = -1;
            if (xml.isEndElement() && xml.qualifiedName() == u"c:dLbl")
                label = -1;
            continue;
        }
        // Example: c:dPt sets point to -2, its c:idx with val 1 sets it to 1, and a wdUpDiag
        // pattern fill then appends 1 to hatched. The end tag resets it, so a fill elsewhere in
        // the chart is not counted. Label text is appended run by run, since one label may be
        // split into several runs.
        const QString name = xml.qualifiedName().toString();
        const QString val = xml.attributes().value(QLatin1String("val")).toString();
        if (name == u"c:dPt")
            point = -2;
        else if (name == u"c:dLbl")
            label = -2;
        else if (name == u"c:idx" && point == -2)
            point = val.toInt();
        else if (name == u"c:idx" && label == -2)
            label = val.toInt();
        else if (name == u"a:pattFill" && point >= 0 &&
                 xml.attributes().value(QLatin1String("prst")) == u"wdUpDiag")
            found.hatched.append(point);
        else if (name == u"a:t" && label >= 0)
            found.label_texts[label] += xml.readElementText();
    }
    return found;
}

// The chart's width in pixels, from its anchor: the default columns beside
// the month totals are 64 pixels wide.
int chart_width(const QByteArray& drawing)
{
    QXmlStreamReader xml(drawing);
    QString in;
    int from_col = 0, from_off = 0, to_col = 0, to_off = 0;
    // Reading ends at the first graphicFrame, which follows the from and to corners of its anchor;
    // going on would let a later anchor overwrite the numbers.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const QString name = xml.qualifiedName().toString();
        if (name == u"xdr:from" || name == u"xdr:to")
            in = name;
        else if (name == u"xdr:col")
            (in == u"xdr:from" ? from_col : to_col) = xml.readElementText().toInt();
        else if (name == u"xdr:colOff")
            (in == u"xdr:from" ? from_off : to_off) = xml.readElementText().toInt();
        else if (name == u"xdr:graphicFrame")
            break;
    }
    // Offsets are in EMU, 914400 to the inch; at 96 pixels to the inch that makes 9525 for one
    // pixel.
    constexpr int emu_per_pixel = 9525;
    // From column 7 to column 23 with equal offsets gives 16 * 64 = 1024 pixels; a right offset
    // larger by 304800 adds 32.
    return (to_col - from_col) * 64 + (to_off - from_off) / emu_per_pixel;
}

// Twelve months keep their labels on one line: the chart is as wide as their
// texts need. A month with failed periods is marked as the history window
// marks it: red hatching, and "失败 n" beside its count.
TEST_F(Workbook, TwelveMonthsFitOnOneLineAndFailedMonthsAreMarked)
{
    // Periods 5 and 6 are in February, 44 in October.
    const auto year = make_journal_sample(5, 2024, 1, 2024, 12, 7, {5, 6, 44});
    // A second run without failures, whose chart shows that the marks do not appear on their own.
    const auto month = make_journal_sample(6, 2024, 3, 2024, 3, 7);
    const QString file = path(QStringLiteral("year.xlsx"));
    QString error;
    ASSERT_TRUE(write_workbook(file, {year.run, month.run},
                               {{year.run.id, year.periods}, {month.run.id, month.periods}},
                               &error))
        << error.toStdString();
    const QList<rg_month_total> totals = month_totals(year.periods);
    ASSERT_EQ(totals.size(), 12);
    // These two pin down the sample itself: if the periods fell into other months, the test would
    // stop here and not blame the chart. Index 1 is February and index 9 is October, the same
    // zero-based numbers the chart gives its points.
    ASSERT_EQ(totals[1].failed, 2);
    ASSERT_EQ(totals[9].failed, 1);

    const failed_marks marks =
        read_failed_marks(zip_member(file, QStringLiteral("xl/charts/chart1.xml")));
    // Both lists hold just the failed months, so a mark on a month without failures fails as well.
    EXPECT_EQ(marks.hatched, (QList<int>{1, 9}));
    EXPECT_EQ(marks.label_texts.keys(), (QList<int>{1, 9}));
    EXPECT_EQ(marks.label_texts.value(1), QStringLiteral("%1（失败 2）").arg(totals[1].count));
    EXPECT_EQ(marks.label_texts.value(9), QStringLiteral("%1（失败 1）").arg(totals[9].count));
    // A month without failures keeps the plain bar and its count.
    const failed_marks plain =
        read_failed_marks(zip_member(file, QStringLiteral("xl/charts/chart2.xml")));
    EXPECT_TRUE(plain.hatched.isEmpty());
    EXPECT_TRUE(plain.label_texts.isEmpty());

    // "2024年12月" at the axis's 10 points is about 70 pixels; each month
    // has at least that and a gap, the one-month chart its default width.
    const QByteArray drawing = zip_member(file, QStringLiteral("xl/drawings/drawing1.xml"));
    ASSERT_FALSE(drawing.isNull());
    // 12 * 80 + 100 = 1060 pixels: 80 for each month's label and gap, and 100 for what stands
    // beside the plot.
    EXPECT_GE(chart_width(drawing), 12 * 80 + 100) << drawing.toStdString();
}

// February 2024 must read as February: the months are text categories (a
// date axis of day serials is labelled by other days in some readers), the
// bars stand on 0, and the title names the run's range and period length.
TEST_F(Workbook, TheChartLabelsMonthsAsTextsOverBarsFromZero)
{
    const auto sample = make_journal_sample(3, 2024, 2, 2024, 3, 7);
    const QString file = path(QStringLiteral("february.xlsx"));
    QString error;
    ASSERT_TRUE(write_workbook(file, {sample.run}, {{sample.run.id, sample.periods}}, &error))
        << error.toStdString();
    const chart_reading chart =
        read_chart(zip_member(file, QStringLiteral("xl/charts/chart1.xml")));

    // The order and the number of axes both count, so a date axis in place of the category axis,
    // or an additional axis, fails.
    EXPECT_EQ(chart.axes, (QStringList{QStringLiteral("c:catAx"), QStringLiteral("c:valAx")}));
    EXPECT_FALSE(chart.categories_are_numbers);
    // These are the texts cached in the chart itself, which a reader can draw without evaluating
    // the reference below.
    EXPECT_EQ(chart.category_texts,
              (QStringList{QStringLiteral("2024年2月"), QStringLiteral("2024年3月")}));
    // Two months fill rows 2 and 3 of column F. Only the end is compared, which leaves the
    // spelling of the sheet name open.
    EXPECT_TRUE(chart.category_reference.endsWith(QStringLiteral("!$F$2:$F$3")))
        << chart.category_reference.toStdString();
    EXPECT_EQ(chart.value_minimum, QStringLiteral("0"));
    EXPECT_EQ(chart.title, QStringLiteral("检索 3 每月工单数（2024年2月 - 2024年3月，周期 7 天）"));

    // The sheet keeps the month as a date beside the text the chart reads.
    const QStringList shared =
        read_shared_strings(zip_member(file, QStringLiteral("xl/sharedStrings.xml")));
    const auto months =
        read_cells(zip_member(file, QStringLiteral("xl/worksheets/sheet2.xml")), shared);
    // Column B stays a real date, 45323 for February, so it can still be sorted and calculated
    // with.
    EXPECT_EQ(months.value(QStringLiteral("B2")).value.toDouble(), serial(QDate(2024, 2, 1)));
    EXPECT_EQ(months.value(QStringLiteral("F1")).value, QStringLiteral("月份名称"));
    EXPECT_EQ(months.value(QStringLiteral("F2")).value, QStringLiteral("2024年2月"));
}

struct refusal_case {
    const char* name;
    bool existing_is_directory; // else: an existing workbook, and a text no cell can hold
};

// GoogleTest finds this through the parameter's namespace and prints the name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const refusal_case& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the temporary folder and the python3 check of Workbook with a parameter for each case.
class WorkbookRefused : public Workbook, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(WorkbookRefused, WhatWasThereStays)
{
    // Not const, because one case replaces a period text below.
    auto sample = make_journal_sample(1, 2024, 1, 2024, 1, 7);
    const QString file = path(QStringLiteral("target.xlsx"));
    if (GetParam().existing_is_directory) {
        // The folder inside makes the target a directory that is not empty, so it can be neither
        // overwritten as a file nor removed as an empty directory.
        ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/inside")));
    } else {
        QFile before(file);
        ASSERT_TRUE(before.open(QIODevice::WriteOnly));
        before.write("the workbook of yesterday");
        // Closing flushes the old content to disk before write_workbook meets the file.
        before.close();
        // An Excel cell holds at most 32767 characters.
        sample.periods[0].period_text = QString(40000, u'周');
    }
    QString error;
    EXPECT_FALSE(write_workbook(file, {sample.run}, {{sample.run.id, sample.periods}}, &error));
    EXPECT_FALSE(error.isEmpty());
    if (GetParam().existing_is_directory) {
        EXPECT_TRUE(QFileInfo(file + QStringLiteral("/inside")).isDir());
    } else {
        QFile after(file);
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        EXPECT_EQ(after.readAll(), QByteArray("the workbook of yesterday"));
    }
    // The target must be the only entry left, so a temporary file from the failed attempt counts
    // as a failure too. Hidden entries are listed because such a file may have a name starting
    // with a dot.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{QStringLiteral("target.xlsx")});
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WorkbookRefused,
                         ::testing::Values(refusal_case{"a_directory", true},
                                           refusal_case{"a_cell_too_long", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
