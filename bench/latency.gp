# Latency distribution of (b): the share of samples at or below each latency.
# Called by bench/run with -e "service='...'; floor='...'; out='...'"; the
# data files hold one latency in µs per line.
set terminal svg size 800,480 dynamic font "sans,12"
set output out
set title "From journal line to scan start, against a bare fork+exec through /bin/sh -c"
set xlabel "latency (ms, log scale)"
set ylabel "share of samples"
set logscale x
set format x "%g"
set xtics (0.2, 0.5, 1, 2, 3, 5, 10, 20, 50, 100, 200)
set yrange [0:1.02]
set ytics 0.1
set grid xtics ytics
set key bottom right
# Where the median and the 99th percentile are read off.
set arrow from graph 0, first 0.5 to graph 1, first 0.5 nohead dashtype 2 lc "gray50"
set arrow from graph 0, first 0.99 to graph 1, first 0.99 nohead dashtype 2 lc "gray50"
plot floor   using ($1 / 1000):(1.0) smooth cnormal with lines lw 2 title "floor: fork + exec through sh -c", \
     service using ($1 / 1000):(1.0) smooth cnormal with lines lw 2 title "quillmere: line written → scan started"
