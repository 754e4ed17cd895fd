# Window per call next to one bare cctz offset lookup; the merge of 16
# inputs per point next to a plain loop over the same points; count() and
# mean() per point next to a plain loop summing the same points.
rules.append((r"^BM_Window(NoZone|Berlin)$", "BM_CctzLookup", "items_per_second", "one cctz lookup"))
rules.append((r"^BM_Merge16/", "BM_PlainLoop16", "items_per_second", "plain loop over the same points"))
rules.append((r"^BM_(Count|Mean)1M/", "BM_PlainSum1M", "items_per_second", "plain loop summing the same points"))
# mean() of 10 M values in one window next to a loop summing the same values
# from a plain array of doubles.
rules.append((r"^BM_MeanOneWindow10M", "BM_PlainSumDoubles10M", "items_per_second", "plain loop over the doubles"))
# The sorted merge next to std::priority_queue over the same inputs; the
# two-stage aggregates next to a tight loop over the same arrays.
for n in ("16", "256"):
    rules.append((rf"^BM_SortedMerge/{n}$", f"BM_PriorityQueueMerge/{n}", "items_per_second", "std::priority_queue"))
rules.append((r"^BM_TwoStage(Count|Mean)", "BM_TightLoopPerMinute", "items_per_second", "tight loop over the arrays"))
