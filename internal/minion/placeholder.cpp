// minion
