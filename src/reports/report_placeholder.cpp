// The workbook layer and report writers come with the reports.
