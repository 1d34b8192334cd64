// What a screen reader is told of the windows, the mnemonics, the places of
// windows and the contrast of what the program paints itself, in process.
// The same as the real desktop shows it is in tests/desktop.
#include "app/history_window.h"
#include "app/main_window.h"
#include "app/month_chart.h"
#include "platform/ui/accessibility.h"
#include "platform/ui/controls.h"
#include "search/tallies.h"
#include "platform/ui/form_base.h"
#include "tests/support/dark_palette.h"
#include "tests/support/history_window_seam.h"
#include "tests/support/journal_samples.h"

#include <QAccessible>
#include <QApplication>
#include <QHash>
#include <QImage>
#include <QPalette>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Relative luminance of an sRGB colour, from 0 for black to 1 for white. The weights add up to 1,
// and alpha plays no part.
double luminance(const QColor& c)
{
    const auto channel = [](double v) {
        // Undoes the sRGB transfer curve, which is a straight line near black and a power above
        // it. The weights are only right for linear light, so each channel passes through here
        // first.
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of what is drawn in `area` against what it is drawn on: the
// most frequent colour there is the ground, the colour farthest from it the ink.
double ink_contrast(const QImage& image, const QRect& area)
{
    QHash<QRgb, int> counts;
    // bottom() and right() of a QRect are the last row and column inside it, hence <=. The area
    // must lie within the image, since pixel() has no valid answer outside it.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb ground = 0;
    // Starts below any real count, so the first colour is always taken. On a tie the colour met
    // first stays, and a hash promises no order.
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            ground = it.key();
        }
    // An area of one colour alone yields 1.0, so a text that was not painted at all fails the
    // checks below instead of passing them. Blended pixels at the edges of letters do no harm,
    // because only the farthest colour counts.
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, contrast(QColor(it.key()), QColor(ground)));
    return best;
}

// Runs each test under the dark palette. The palette belongs to the whole application, so the
// former one has to come back or later tests in the same process would be painted dark too.
class under_dark_palette : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Taken before the dark palette is set; afterwards the former one could no longer be read.
        was_ = QApplication::palette();
        QApplication::setPalette(vex_test::dark_palette());
    }
    // Runs even when an ASSERT ended the test early, and also undoes palettes that a test body has
    // set for itself.
    void TearDown() override { QApplication::setPalette(was_); }

  private:
    QPalette was_;
};

TEST(Mnemonics, mark_a_letter_of_the_text_or_follow_it)
{
    // A letter found in the text is marked where it stands, as the S of CSV. One that is missing
    // is added in brackets, as a capital and before a closing "…". An "&" of the text itself is
    // doubled, or it would be read as a mark.
    const struct {
        const char16_t* text;
        char16_t letter;
        const char16_t* marked;
    } cases[] = {
        {u"导出 CSV…", u'S', u"导出 C&SV…"},
        {u"导出 Excel…", u'E', u"导出 &Excel…"},
        {u"刷新", u'R', u"刷新(&R)"},
        {u"检索记录…", u'H', u"检索记录(&H)…"},
        {u"继续上次检索（2024年1月，已检索 3 / 9）", u'G',
         u"继续上次检索（2024年1月，已检索 3 / 9）(&G)"},
        {u"A&B", u'x', u"A&&B(&X)"},
        {u"", u'R', u"(&R)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(with_mnemonic(QString::fromUtf16(c.text), QChar(c.letter)),
                  QString::fromUtf16(c.marked))
            << QString::fromUtf16(c.text).toStdString();
}

TEST(Placement, a_window_stays_inside_the_available_area)
{
    // The expected point is the area's corner plus half the room left over, and never less than
    // the corner. For the panels, x is 60 + (1220 - 979) / 2 = 180 and y is 32 + (768 - 532) / 2 =
    // 150. Each axis stands alone: 776 × 640 on 853 × 533 is centred across at 38 but held at 0
    // from the top.
    const struct {
        QRect area;
        QSize outer;
        QPoint at;
    } cases[] = {
        // Room enough: centred, as ever.
        {{0, 0, 1280, 800}, {979, 532}, {150, 134}},
        // A 1280 × 800 screen at a scale of 1.5 and of 2: the title bar and the
        // top-left corner stay on it.
        {{0, 0, 853, 533}, {979, 532}, {0, 0}},
        {{0, 0, 853, 533}, {776, 640}, {38, 0}},
        {{0, 0, 640, 400}, {979, 532}, {0, 0}},
        // A panel on top and one on the left take their part of the screen.
        {{60, 32, 1220, 768}, {979, 532}, {180, 150}},
        {{60, 32, 793, 501}, {979, 532}, {60, 32}},
    };
    for (const auto& c : cases) {
        const QPoint at = placed_inside(c.area, c.outer);
        EXPECT_EQ(at, c.at) << c.area.width() << "x" << c.area.height();
        // Only the top-left corner has to be inside, since a window larger than the area cannot
        // fit whole.
        EXPECT_TRUE(c.area.contains(at));
    }
}

// One control: the object name it is looked up by, and the role and name that a screen reader must
// get for it.
struct accessible_row {
    const char* object;
    QAccessible::Role role;
    const char16_t* name;
};

TEST(ScreenReader, every_control_of_the_main_window_has_a_name_in_words)
{
    QTemporaryDir folder;
    rg_my_main_window window(folder.path());
    ASSERT_TRUE(window.create_window());
    // clang-format off
    const accessible_row rows[] = {
        {"login_button",     QAccessible::Button,      u"登录"},
        {"start_year_list",  QAccessible::ComboBox,    u"起始年份"},
        {"start_month_list", QAccessible::ComboBox,    u"起始月份"},
        {"end_year_list",    QAccessible::ComboBox,    u"结束年份"},
        {"end_month_list",   QAccessible::ComboBox,    u"结束月份"},
        {"period_days_list", QAccessible::ComboBox,    u"天数/周期"},
        {"show_all_check",   QAccessible::CheckBox,    u"显示所有"},
        {"search_button",    QAccessible::Button,      u"一键检索"},
        {"clear_button",     QAccessible::Button,      u"清空"},
        {"progress_bar",     QAccessible::ProgressBar, u"总进度"},
        {"log_box",          QAccessible::EditableText, u"日志"},
    };
    // clang-format on
    for (const accessible_row& row : rows) {
        auto* widget = window.window()->findChild<QWidget*>(QString::fromLatin1(row.object));
        // An ASSERT, because the lines after it use the pointer; the row's object name tells which
        // control is missing.
        ASSERT_NE(widget, nullptr) << row.object;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(a, nullptr) << row.object;
        EXPECT_EQ(a->role(), row.role) << row.object;
        EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf16(row.name)) << row.object;
    }
    // A list's chosen item is its value and its description; the label that
    // stands beside a list names it too.
    QAccessibleInterface* period = QAccessible::queryAccessibleInterface(window.period_days_list);
    // Read before the choice is changed, so this also fixes "6" as the item the list starts with.
    EXPECT_EQ(period->text(QAccessible::Value), QStringLiteral("6"));
    window.period_days_list->setCurrentIndex(4);
    EXPECT_EQ(period->text(QAccessible::Description), QStringLiteral("7"));
    const auto labels = period->relations(QAccessible::Label);
    // The size is checked first because the next line takes element 0. Each relation is a pair,
    // whose first part is the related object's interface.
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0].first->object(), window.period_label.data());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window.window())->role(), QAccessible::Window);
    // Nothing the window shows has changed for it.
    EXPECT_EQ(window.period_label->label_text(), QStringLiteral("天数/周期："));
    EXPECT_EQ(window.start_year_list->currentText(), QStringLiteral("2020"));
}

TEST(ScreenReader, the_chart_says_its_month_totals)
{
    // January to March 2024 with one failed period, which gives the three totals and the "失败 1"
    // looked for below.
    const auto sample = vex_test::make_journal_sample(4, 2024, 1, 2024, 3, 7, {5});
    const auto made = rg_history_window_test_seam::make();
    rg_history_window& window = *made;
    window.show_runs({sample.run});
    window.show_run(sample.run, sample.periods);
    QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(window.month_chart);
    EXPECT_EQ(chart->role(), QAccessible::Chart);
    EXPECT_EQ(chart->text(QAccessible::Name), QStringLiteral("月合计图表"));
    // The expected figures come from month_totals over the same periods, so this test checks that
    // the chart tells them, not that they are summed correctly.
    const QList<rg_month_total> totals = month_totals(sample.periods);
    ASSERT_EQ(totals.size(), 3);
    const QString said = chart->text(QAccessible::Description);
    for (const rg_month_total& total : totals)
        EXPECT_TRUE(said.contains(
            QStringLiteral("%1年%2月 工单数 %3").arg(total.year).arg(total.month).arg(total.count)))
            << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("失败 1"))) << said.toStdString();
    for (QTableWidget* table :
         {window.runs_table.data(), window.periods_table.data(), window.months_table.data()})
        EXPECT_FALSE(
            QAccessible::queryAccessibleInterface(table)->text(QAccessible::Name).isEmpty())
            << table->objectName().toStdString();
}

TEST(ScreenReader, what_happens_is_said_together_with_what_goes_with_it)
{
    QTemporaryDir folder;
    rg_my_main_window window(folder.path());
    ASSERT_TRUE(window.create_window());
    // The announcer is looked up at each call, and a missing one gives an empty text. The test
    // then fails on the comparison instead of crashing.
    const auto said = [&] {
        auto* announcer = window.window()->findChild<rg_announcer*>();
        return announcer ? announcer->last_announcement() : QString();
    };
    // In the order of the fields: 5 succeeded, 0 failed, 92 orders, 0 unanswered. With none
    // unanswered the summary takes its plain form, not the stopped one.
    const rg_run_tally tally{5, 0, 92, 0};
    // The cases run in this order on one window. Where two things happen in one moment, the
    // expected text joins them with a line break in the order they were emitted.
    const struct {
        const char* what;
        std::function<void()> happen;
        QString heard;
    } cases[] = {
        {"a sign-in", [&] { emit window.desk.login_state_changed(QStringLiteral("演示操作员")); },
         QStringLiteral("已登录：演示操作员")},
        {"a wait for the portal",
         [&] {
             emit window.desk.log_line(portal_unreachable_line(QStringLiteral("2024年1月1日")));
             emit window.desk.progress_shown(waiting_for_portal_text());
         },
         portal_unreachable_line(QStringLiteral("2024年1月1日")) + u'\n' +
             waiting_for_portal_text()},
        {"the end of the wait",
         [&] {
             // The waiting state has to come first: it is the change from waiting to asking that
             // is heard as the search going on.
             emit window.desk.state_changed(rg_search_state::waiting_for_portal);
             emit window.desk.state_changed(rg_search_state::asking);
         },
         QStringLiteral("> 检索继续")},
        {"the end of a run",
         [&] {
             emit window.desk.progress_shown(search_end_text());
             emit window.desk.log_line(run_summary_line(tally));
         },
         search_end_text() + u'\n' + run_summary_line(tally)},
        {"a list's new item from the keyboard",
         [&] {
             // The list gets the focus before its item changes, as it would have it when the
             // operator uses the keyboard.
             window.period_days_list->setFocus();
             window.period_days_list->setCurrentIndex(4);
         },
         QStringLiteral("7")},
    };
    for (const auto& c : cases) {
        c.happen();
        // Said at the next turn of the event loop, all of one moment at once.
        EXPECT_TRUE(QTest::qWaitFor([&] { return said() == c.heard; }, 5000))
            << c.what << ": " << said().toStdString();
    }
    // A sign-in that changes nothing is not said again.
    emit window.desk.log_line(QStringLiteral("x"));
    // The same name as in the first case, sent in one moment with "x". If it were said again, the
    // text heard would hold both and never equal "x" alone.
    emit window.desk.login_state_changed(QStringLiteral("演示操作员"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return said() == QStringLiteral("x"); }, 5000));
}

using ChartColours = under_dark_palette;

TEST_F(ChartColours, texts_keep_their_contrast_under_a_dark_palette)
{
    // A year without failures: under the bars stand the month and year labels alone.
    const auto sample = vex_test::make_journal_sample(4, 2024, 1, 2024, 12, 7);
    rg_month_chart chart;
    chart.resize(chart.sizeHint());
    chart.set_totals(month_totals(sample.periods));
    chart.set_title(QStringLiteral("检索记录 4"));
    const int line = chart.fontMetrics().height();

    QTemporaryDir folder;
    const QString saved = folder.filePath(QStringLiteral("chart.png"));
    // The file must be written before the array below is built, because QImage(saved) loads it
    // right there.
    ASSERT_TRUE(chart.save_png(saved));
    const struct {
        const char* what;
        QImage image;
    } pictures[] = {{"on screen", chart.grab().toImage()}, {"saved", QImage(saved)}};
    for (const auto& picture : pictures) {
        const QImage& image = picture.image;
        ASSERT_FALSE(image.isNull()) << picture.what;
        // The band of the last two text lines, without the lowest 2 rows. With lines of 16 in an
        // image 300 high it covers rows 262 to 297.
        const QRect labels(0, image.height() - 2 * line - 6, image.width(), 2 * line + 4);
        EXPECT_GE(ink_contrast(image, labels), 4.5) << picture.what;
        // The scale's numbers left of the bars.
        const QRect scale(0, 3 * line, 24, image.height() - 6 * line);
        // The strip starts three text lines from the top and ends three above the bottom, so
        // neither the title nor the month labels can pass for the ink of the numbers.
        EXPECT_GE(ink_contrast(image, scale), 4.5) << picture.what;
    }
    const QImage saved_image(saved);
    // The title over the saved chart.
    EXPECT_GE(ink_contrast(saved_image, QRect(0, 0, saved_image.width(), line + 10)), 4.5);
}

using ProgressColours = under_dark_palette;

TEST_F(ProgressColours, the_time_left_reads_on_the_bar_under_any_palette)
{
    QTemporaryDir folder;
    rg_my_main_window window(folder.path());
    ASSERT_TRUE(window.create_window());
    for (const QPalette& palette : {vex_test::dark_palette(), QPalette()}) {
        // Set while the window already exists, so the bar has to take up a change of palette and
        // not just the one it was made with.
        QApplication::setPalette(palette);
        QProgressBar* bar = window.progress_bar;
        bar->setRange(0, 10);
        // 5 of 10 fills half the bar, which is what the split at half the width below relies on.
        bar->setValue(5);
        bar->setFormat(QStringLiteral("剩余约 51 秒"));
        bar->setTextVisible(true);
        const QImage image = bar->grab().toImage();
        const int filled = image.width() / 2;
        // On the filled half and on the empty one, the border left out.
        const QRect halves[] = {
            QRect(2, 2, filled - 4, image.height() - 4),
            QRect(filled + 2, 2, image.width() - filled - 4, image.height() - 4)};
        // In a picture 200 wide the halves cover columns 2 to 97 and 102 to 197. The gap keeps the
        // edge of the filling out; otherwise the other half's colour could be taken for the ink
        // and hide a text that cannot be read.
        for (const QRect& half : halves)
            EXPECT_GE(ink_contrast(image, half), 4.5) << half.x();
    }
}

} // namespace
