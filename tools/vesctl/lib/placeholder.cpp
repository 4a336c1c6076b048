// vesctl
