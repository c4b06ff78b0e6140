// The fund curve window comes with the reports.
