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

#include <utility>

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

// Fills the workbook; false when libxlsxwriter refused a cell.
bool fill(lxw_workbook* book, const QList<rg_journal_run>& runs,
          const QHash<qint64, QList<rg_journal_period>>& periods_by_run)
{
    lxw_format* bold = workbook_add_format(book);
    format_set_bold(bold);
    lxw_format* date_time = workbook_add_format(book);
    format_set_num_format(date_time, "yyyy-mm-dd hh:mm:ss");
    lxw_format* date = workbook_add_format(book);
    format_set_num_format(date, "yyyy-mm-dd");
    lxw_format* month = workbook_add_format(book);
    format_set_num_format(month, "yyyy\"年\"m\"月\"");

    lxw_worksheet* periods = workbook_add_worksheet(book, period_sheet);
    lxw_worksheet* months = workbook_add_worksheet(book, month_sheet);
    if (!periods || !months)
        return false;
    cells period_cells(periods);
    cells month_cells(months);
    period_cells.header({QStringLiteral("检索编号"), QStringLiteral("开始时间"),
                         QStringLiteral("周期"), QStringLiteral("起始日期"),
                         QStringLiteral("结束日期"), QStringLiteral("工单数"),
                         QStringLiteral("状态"), QStringLiteral("结果")},
                        bold);
    worksheet_set_column(periods, 0, 0, 10, nullptr);
    worksheet_set_column(periods, 1, 1, 20, nullptr);
    worksheet_set_column(periods, 2, 2, 28, nullptr);
    worksheet_set_column(periods, 3, 4, 12, nullptr);
    worksheet_set_column(periods, 5, 7, 8, nullptr);
    month_cells.header({QStringLiteral("检索编号"), QStringLiteral("月份"),
                        QStringLiteral("工单数"), QStringLiteral("周期数"), QStringLiteral("失败"),
                        QStringLiteral("月份名称")},
                       bold);
    worksheet_set_column(months, 0, 0, 10, nullptr);
    worksheet_set_column(months, 1, 5, 12, nullptr);
    // Printed, the totals and their charts stay side by side on one page's width.
    worksheet_set_landscape(months);
    worksheet_fit_to_pages(months, 1, 0);

    lxw_row_t period_row = 1;
    lxw_row_t month_row = 1;
    lxw_row_t chart_row = 1;
    for (const rg_journal_run& run : runs) {
        const QList<rg_journal_period> run_periods = periods_by_run.value(run.id);
        for (const rg_journal_period& period : run_periods) {
            const rg_period& value = period.period;
            period_cells.number(period_row, 0, double(run.id));
            if (run.started_at.isValid())
                period_cells.date(period_row, 1, cell_date_time(run.started_at), date_time);
            period_cells.text(period_row, 2, period.period_text);
            for (const auto& [col, day_of_month] : {std::pair{lxw_col_t(3), value.first_day},
                                                    std::pair{lxw_col_t(4), value.last_day}}) {
                const QDate day(value.year, value.month, day_of_month);
                if (day.isValid())
                    period_cells.date(period_row, col, cell_date(day), date);
            }
            if (period.count)
                period_cells.number(period_row, 5, double(*period.count));
            period_cells.number(period_row, 6, double(period.status_code));
            period_cells.text(period_row, 7,
                              period.count ? QStringLiteral("成功") : QStringLiteral("失败"));
            ++period_row;
        }

        const QList<rg_month_total> totals = month_totals(run_periods);
        if (totals.isEmpty())
            continue;
        const lxw_row_t first = month_row;
        for (const rg_month_total& total : totals) {
            month_cells.number(month_row, 0, double(run.id));
            month_cells.date(month_row, 1, cell_date(QDate(total.year, total.month, 1)), month);
            month_cells.number(month_row, 2, double(total.count));
            month_cells.number(month_row, 3, double(total.periods));
            month_cells.number(month_row, 4, double(total.failed));
            // The chart's categories: as texts, every reader shows them as they
            // read; a date axis of serial dates is drawn by days in some.
            month_cells.text(month_row, 5,
                             QStringLiteral("%1年%2月").arg(total.year).arg(total.month));
            ++month_row;
        }
        lxw_chart* chart = workbook_add_chart(book, LXW_CHART_COLUMN);
        if (!chart)
            return false;
        const QByteArray title = QStringLiteral("检索 %1 每月工单数（%2，周期 %3 天）")
                                     .arg(run.id)
                                     .arg(run_range_text(run))
                                     .arg(run.period_days)
                                     .toUtf8();
        chart_title_set_name(chart, title.constData());
        lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
        chart_series_set_categories(series, month_sheet, first, 5, month_row - 1, 5);
        chart_series_set_values(series, month_sheet, first, 2, month_row - 1, 2);
        chart_series_set_name(series, "工单数");
        chart_series_set_labels(series);
        // Bars measured from 0, so their heights compare.
        chart_axis_set_min(chart->y_axis, 0);
        chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
        if (worksheet_insert_chart(months, chart_row, 7, chart) != LXW_NO_ERROR)
            return false;
        // A chart's default height is 15 rows (288 pixels).
        chart_row += 16;
    }
    return period_cells.ok() && month_cells.ok();
}

} // namespace

bool write_workbook(const QString& path, const QList<rg_journal_run>& runs,
                    const QHash<qint64, QList<rg_journal_period>>& periods_by_run, QString* error)
{
    const auto fail = [&](const QString& why) {
        qCWarning(lc_journal) << "workbook not written:" << why;
        if (error)
            *error = why;
        return false;
    };
    const QFileInfo target(path);
    if (target.exists() && !target.isFile())
        return fail(QStringLiteral("不是普通文件"));

    // libxlsxwriter writes by file name; the workbook takes its place beside
    // the target only once it is whole.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return fail(QStringLiteral("无法建立临时文件夹"));
    const QByteArray draft = QFile::encodeName(scratch.filePath(QStringLiteral("draft.xlsx")));
    const QByteArray scratch_path = QFile::encodeName(scratch.path());
    lxw_workbook_options options{};
    options.tmpdir = const_cast<char*>(scratch_path.constData());
    lxw_workbook* book = workbook_new_opt(draft.constData(), &options);
    if (!book)
        return fail(QStringLiteral("无法建立工作簿"));
    const bool filled = fill(book, runs, periods_by_run);
    const lxw_error closed = workbook_close(book);
    if (!filled)
        return fail(QStringLiteral("工作簿内容无法写入"));
    if (closed != LXW_NO_ERROR)
        return fail(QStringLiteral("工作簿无法写入：") + QString::fromUtf8(lxw_strerror(closed)));

    QFile made(QFile::decodeName(draft));
    if (!made.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("工作簿无法读回"));
    const QByteArray bytes = made.readAll();
    if (bytes.size() != made.size())
        return fail(QStringLiteral("工作簿无法读回"));
    QString reason;
    if (!rg_whole_file::replace(path, bytes, rg_whole_file::new_file_mode::by_umask, &reason))
        return fail(QStringLiteral("无法写入 %1：%2").arg(QDir::toNativeSeparators(path), reason));
    return true;
}
