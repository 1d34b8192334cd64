#include "journal/workbook_export.h"

#include "platform/whole_file.h"
#include "journal/log_category.h"
#include "journal/period_export.h"
#include "portal/periods.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace {

const char period_sheet[] = "周期";
const char month_sheet[] = "月合计";

lxw_datetime cell_date(const QDate& date)
{
    return {date.year(), date.month(), date.day(), 0, 0, 0};
}

lxw_datetime cell_date_time(const QDateTime& at)
{
    const QDate date = at.date();
    const QTime time = at.time();
    return {date.year(), date.month(),  date.day(),
            time.hour(), time.minute(), time.second() + time.msec() / 1000.0};
}

// The history window's mark for a month with failed periods: red hatching
// on its bar and "失败 n" beside its count.
constexpr lxw_color_t failure_colour = 0xD03030;

void mark_failed_months(lxw_chart_series* series, const QList<rg_month_total>& totals)
{
    // libxlsxwriter copies what it is given before these go.
    lxw_chart_line line{failure_colour, 0, 1.25, 0, 0};
    lxw_chart_pattern hatch{failure_colour, 0xFFFFFF, LXW_CHART_PATTERN_WIDE_UPWARD_DIAGONAL};
    lxw_chart_font red{};
    red.color = failure_colour;
    // A point or label left as it is made keeps the series' look.
    std::vector<lxw_chart_point> points(size_t(totals.size()));
    std::vector<lxw_chart_data_label> labels(size_t(totals.size()));
    std::vector<QByteArray> texts(size_t(totals.size()));
    std::vector<lxw_chart_point*> point_list;
    std::vector<lxw_chart_data_label*> label_list;
    bool any = false;
    for (qsizetype i = 0; i < totals.size(); ++i) {
        const rg_month_total& total = totals[i];
        if (total.failed > 0) {
            any = true;
            points[size_t(i)] = {&line, nullptr, &hatch};
            texts[size_t(i)] =
                QStringLiteral("%1（失败 %2）").arg(total.count).arg(total.failed).toUtf8();
            labels[size_t(i)].value = texts[size_t(i)].data();
            labels[size_t(i)].font = &red;
        }
        point_list.push_back(&points[size_t(i)]);
        label_list.push_back(&labels[size_t(i)]);
    }
    if (!any)
        return;
    point_list.push_back(nullptr);
    label_list.push_back(nullptr);
    chart_series_set_points(series, point_list.data());
    chart_series_set_labels_custom(series, label_list.data());
}

// A chart is 480 pixels wide by default: with 12 months, labels such as
// "2024年12月" no longer fit on one line and readers wrap or turn them. Each
// month gets the room of its label.
double chart_width_scale(qsizetype months)
{
    constexpr double default_width = 480;
    constexpr double per_month = 84; // "2024年12月" at the axis's 10 points, and a gap
    constexpr double around = 110;   // the value axis and the margins
    return std::max(1.0, (around + per_month * double(months)) / default_width);
}

// One sheet's cells; remembers whether libxlsxwriter refused one (a text
// longer than a cell holds, a row past the sheet's end).
class cells {
  public:
    explicit cells(lxw_worksheet* sheet) : sheet_(sheet) {}
    bool ok() const { return ok_; }
    void text(lxw_row_t row, lxw_col_t col, const QString& text, lxw_format* format = nullptr)
    {
        check(worksheet_write_string(sheet_, row, col, text.toUtf8().constData(), format));
    }
    void number(lxw_row_t row, lxw_col_t col, double value)
    {
        check(worksheet_write_number(sheet_, row, col, value, nullptr));
    }
    void date(lxw_row_t row, lxw_col_t col, lxw_datetime value, lxw_format* format)
    {
        check(worksheet_write_datetime(sheet_, row, col, &value, format));
    }
    void header(const QStringList& names, lxw_format* bold)
    {
        for (int col = 0; col < names.size(); ++col)
            text(0, lxw_col_t(col), names[col], bold);
        worksheet_freeze_panes(sheet_, 1, 0);
    }

  private:
    void check(lxw_error result) { ok_ = ok_ && result == LXW_NO_ERROR; }
    lxw_worksheet* sheet_;
    bool ok_ = true;
};

} // namespace

struct rg_workbook_writer::state {
    QTemporaryDir scratch;
    QByteArray draft;
    QByteArray scratch_path;
    lxw_workbook* book = nullptr;
    lxw_format* bold = nullptr;
    lxw_format* date_time = nullptr;
    lxw_format* date = nullptr;
    lxw_format* month = nullptr;
    lxw_worksheet* periods = nullptr;
    lxw_worksheet* months = nullptr;
    std::unique_ptr<cells> period_cells;
    std::unique_ptr<cells> month_cells;
    lxw_row_t period_row = 1;
    lxw_row_t month_row = 1;
    lxw_row_t chart_row = 1;
    bool refused = false;

    ~state()
    {
        // Closing writes the draft, which goes with the scratch folder.
        if (book)
            workbook_close(book);
    }
};

rg_workbook_writer::rg_workbook_writer() = default;
rg_workbook_writer::~rg_workbook_writer() = default;

bool rg_workbook_writer::fail(const QString& why, QString* error)
{
    qCWarning(lc_journal) << "workbook not written:" << why;
    if (error)
        *error = why;
    state_.reset();
    return false;
}

bool rg_workbook_writer::open(QString* error)
{
    // libxlsxwriter writes by file name; the workbook takes its place beside
    // the target only once it is whole.
    auto made = std::make_unique<state>();
    if (!made->scratch.isValid())
        return fail(QStringLiteral("无法建立临时文件夹"), error);
    made->draft = QFile::encodeName(made->scratch.filePath(QStringLiteral("draft.xlsx")));
    made->scratch_path = QFile::encodeName(made->scratch.path());
    lxw_workbook_options options{};
    // Each period row goes to the sheet's file as it is written: memory
    // stays that of one row, whatever the number of periods.
    options.constant_memory = LXW_TRUE;
    options.tmpdir = const_cast<char*>(made->scratch_path.constData());
    made->book = workbook_new_opt(made->draft.constData(), &options);
    if (!made->book)
        return fail(QStringLiteral("无法建立工作簿"), error);
    lxw_workbook* book = made->book;
    made->bold = workbook_add_format(book);
    format_set_bold(made->bold);
    made->date_time = workbook_add_format(book);
    format_set_num_format(made->date_time, "yyyy-mm-dd hh:mm:ss");
    made->date = workbook_add_format(book);
    format_set_num_format(made->date, "yyyy-mm-dd");
    made->month = workbook_add_format(book);
    format_set_num_format(made->month, "yyyy\"年\"m\"月\"");

    made->periods = workbook_add_worksheet(book, period_sheet);
    // The totals, a row per month of a run, stay in memory: a chart caches
    // its month texts from its sheet only when the sheet is held, and some
    // readers draw text categories without that cache as numbers.
    book->options.constant_memory = LXW_FALSE;
    made->months = workbook_add_worksheet(book, month_sheet);
    if (!made->periods || !made->months)
        return fail(QStringLiteral("工作簿内容无法写入"), error);
    lxw_worksheet* periods = made->periods;
    lxw_worksheet* months = made->months;
    // Columns and print settings before any row: rows leave memory as they come.
    worksheet_set_column(periods, 0, 0, 10, nullptr);
    worksheet_set_column(periods, 1, 1, 20, nullptr);
    worksheet_set_column(periods, 2, 2, 28, nullptr);
    worksheet_set_column(periods, 3, 4, 12, nullptr);
    worksheet_set_column(periods, 5, 7, 8, nullptr);
    worksheet_set_column(months, 0, 0, 10, nullptr);
    worksheet_set_column(months, 1, 5, 12, nullptr);
    // Printed, the totals and their charts stay side by side on one page's width.
    worksheet_set_landscape(months);
    worksheet_fit_to_pages(months, 1, 0);
    made->period_cells = std::make_unique<cells>(periods);
    made->month_cells = std::make_unique<cells>(months);
    made->period_cells->header({QStringLiteral("检索编号"), QStringLiteral("开始时间"),
                                QStringLiteral("周期"), QStringLiteral("起始日期"),
                                QStringLiteral("结束日期"), QStringLiteral("工单数"),
                                QStringLiteral("状态"), QStringLiteral("结果")},
                               made->bold);
    made->month_cells->header({QStringLiteral("检索编号"), QStringLiteral("月份"),
                               QStringLiteral("工单数"), QStringLiteral("周期数"),
                               QStringLiteral("失败"), QStringLiteral("月份名称")},
                              made->bold);
    state_ = std::move(made);
    return true;
}

bool rg_workbook_writer::add_run(const rg_journal_run& run,
                                 const QList<rg_journal_period>& run_periods)
{
    if (!state_ || state_->refused)
        return false;
    state& s = *state_;
    cells& period_cells = *s.period_cells;
    cells& month_cells = *s.month_cells;
    for (const rg_journal_period& period : run_periods) {
        const lxw_row_t row = s.period_row++;
        period_cells.number(row, 0, double(run.id));
        if (run.started_at.isValid())
            period_cells.date(row, 1, cell_date_time(run.started_at), s.date_time);
        period_cells.text(row, 2, period.period_text);
        const rg_period& value = period.period;
        for (const auto& [col, day_of_month] :
             {std::pair{lxw_col_t(3), value.first_day}, std::pair{lxw_col_t(4), value.last_day}}) {
            const QDate day(value.year, value.month, day_of_month);
            if (day.isValid())
                period_cells.date(row, col, cell_date(day), s.date);
        }
        if (period.count)
            period_cells.number(row, 5, double(*period.count));
        period_cells.number(row, 6, double(period.status_code));
        period_cells.text(row, 7, period.count ? QStringLiteral("成功") : QStringLiteral("失败"));
    }

    const QList<rg_month_total> totals = month_totals(run_periods);
    if (totals.isEmpty())
        return period_cells.ok() && month_cells.ok();
    const lxw_row_t first = s.month_row;
    for (const rg_month_total& total : totals) {
        const lxw_row_t row = s.month_row++;
        month_cells.number(row, 0, double(run.id));
        month_cells.date(row, 1, cell_date(QDate(total.year, total.month, 1)), s.month);
        month_cells.number(row, 2, double(total.count));
        month_cells.number(row, 3, double(total.periods));
        month_cells.number(row, 4, double(total.failed));
        // The chart's categories: as texts, every reader shows them as they
        // read; a date axis of serial dates is drawn by days in some.
        month_cells.text(row, 5, QStringLiteral("%1年%2月").arg(total.year).arg(total.month));
    }
    lxw_chart* chart = workbook_add_chart(s.book, LXW_CHART_COLUMN);
    if (!chart) {
        s.refused = true;
        return false;
    }
    const QByteArray title = QStringLiteral("检索 %1 每月工单数（%2，周期 %3 天）")
                                 .arg(run.id)
                                 .arg(run_range_text(run))
                                 .arg(run.period_days)
                                 .toUtf8();
    chart_title_set_name(chart, title.constData());
    lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
    chart_series_set_categories(series, month_sheet, first, 5, s.month_row - 1, 5);
    chart_series_set_values(series, month_sheet, first, 2, s.month_row - 1, 2);
    chart_series_set_name(series, "工单数");
    chart_series_set_labels(series);
    mark_failed_months(series, totals);
    // Bars measured from 0, so their heights compare.
    chart_axis_set_min(chart->y_axis, 0);
    chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
    lxw_chart_options place{};
    place.x_scale = chart_width_scale(totals.size());
    place.y_scale = 1;
    if (worksheet_insert_chart_opt(s.months, s.chart_row, 7, chart, &place) != LXW_NO_ERROR) {
        s.refused = true;
        return false;
    }
    // A chart's default height is 15 rows (288 pixels).
    s.chart_row += 16;
    return period_cells.ok() && month_cells.ok();
}

bool rg_workbook_writer::finish(const QString& path, QString* error)
{
    if (!state_)
        return fail(QStringLiteral("工作簿内容无法写入"), error);
    const QFileInfo target(path);
    if (target.exists() && !target.isFile())
        return fail(QStringLiteral("不是普通文件"), error);
    const bool filled = !state_->refused && state_->period_cells->ok() && state_->month_cells->ok();
    const lxw_error closed = workbook_close(std::exchange(state_->book, nullptr));
    if (!filled)
        return fail(QStringLiteral("工作簿内容无法写入"), error);
    if (closed != LXW_NO_ERROR)
        return fail(QStringLiteral("工作簿无法写入：") + QString::fromUtf8(lxw_strerror(closed)),
                    error);

    QFile made(QFile::decodeName(state_->draft));
    if (!made.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("工作簿无法读回"), error);
    // Copied a part at a time: a workbook of a million rows is tens of megabytes.
    rg_whole_file::writer file;
    QString reason;
    const auto not_written = [&] {
        return fail(QStringLiteral("无法写入 %1：%2").arg(QDir::toNativeSeparators(path), reason),
                    error);
    };
    if (!file.open(path, rg_whole_file::new_file_mode::by_umask, &reason))
        return not_written();
    qint64 copied = 0;
    while (!made.atEnd()) {
        const QByteArray part = made.read(1 << 20);
        if (part.isEmpty())
            break;
        copied += part.size();
        if (!file.write(part, &reason))
            return not_written();
    }
    if (copied != made.size()) {
        file.cancel();
        return fail(QStringLiteral("工作簿无法读回"), error);
    }
    if (!file.commit(&reason))
        return not_written();
    state_.reset();
    return true;
}

QString workbook_too_large_text(qint64 periods)
{
    return QStringLiteral("无法导出 Excel：所选检索共 %1 个周期，一张工作表最多 %2 个，"
                          "请改用“导出 CSV…”")
        .arg(periods)
        .arg(workbook_period_limit);
}

bool write_workbook(const QString& path, const QList<rg_journal_run>& runs,
                    const QHash<qint64, QList<rg_journal_period>>& periods_by_run, QString* error)
{
    const QFileInfo target(path);
    if (target.exists() && !target.isFile()) {
        qCWarning(lc_journal) << "workbook not written: not a regular file";
        if (error)
            *error = QStringLiteral("不是普通文件");
        return false;
    }
    rg_workbook_writer book;
    if (!book.open(error))
        return false;
    for (const rg_journal_run& run : runs)
        book.add_run(run, periods_by_run.value(run.id));
    return book.finish(path, error);
}
