#pragma once

// An existing workbook opened to have rows appended and sheets added, then written back by
// editing its package in place: a sheet that got rows has them and its dimension added to its
// XML; a new sheet gets a part of its own and its entries in the workbook part, the workbook's
// relationships and the content types; every other part is copied as it is stored. So what a
// person added in a spreadsheet program (charts, styles, frozen panes, column widths,
// comments, validations, links, names, filters, hidden sheets, formulas, exact numbers)
// survives the program's rows.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "reports/workbook.h"
#include "reports/workbook_package.h"

class WorkbookEdit {
  public:
    // Reads the workbook at `path`. Throws WorkbookError.
    explicit WorkbookEdit(const std::filesystem::path& path);

    // The cells as read. Rows may be appended to its sheets and sheets added after the others;
    // what was read stays as it is.
    Workbook& workbook() { return workbook_; }

    // Writes the edited package over `path` in one durable write; with nothing appended the
    // file is left as it is. Refuses a read-only file. Throws std::runtime_error.
    void save(const std::filesystem::path& path) const;

  private:
    struct ReadSheet {
        std::string name;
        std::string part;
        std::size_t rows;  // rows in use when read; the ones after them are the appended rows
    };

    std::vector<StoredEntry> entries_;
    std::string comment_;
    std::map<std::string, std::string> parts_;  // content of each part an edit may change
    Workbook workbook_;
    std::vector<ReadSheet> read_;
};
